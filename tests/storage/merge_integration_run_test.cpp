#include <gtest/gtest.h>

#include "json/json.h"
#include "storage/merge_integration_ledger.h"

namespace ravel::test {
namespace {

Json receipt() {
    return Json::parse(R"({"id":"run-1","sessionId":"s","projectPath":"/p","worktreePath":"/w","sourceBranch":"f",
        "baseBranch":"main","intent":"finish_branch","phase":"merging","status":"running","resumePhase":"preflight",
        "message":"m","error":null,"repairAttempts":0,"maxRepairAttempts":3,"sessionBaseTreeSha":null,
        "integrationRounds":1,"expectedSourceHead":null,"expectedBaseHead":null,"checkpointIndexTreeSha":null,
        "checkpointWorktreeTreeSha":null,"checkpointHasChanges":false,"resolutionTreeSha":null,
        "sourceRepairInProgress":false,"conflictedFiles":[],"markerFiles":["a"],"integratedSourceTip":null,
        "integrationVerified":false,"integrationDispatchStarted":false,
        "integrationDispatchErrorKind":null,"requiresGuardedDispatch":true,"sessionClosed":false,"branchDeleted":false,
        "abortRequested":false,"cleanupDisposition":null,"createdAt":"2024-01-01T00:00:00Z",
        "updatedAt":"2024-01-01T00:00:00Z"})");
}

TEST(MergeIntegrationRunJson, DefaultsAbsentsAndRoundTrip) {
    auto run = read_merge_integration_run(receipt());  // no mergeSha, forceReleased, cleanupAttempts
    ASSERT_TRUE(run) << run.error();
    EXPECT_EQ(run->phase, "merging");  // vocabularies are the validation's business
    EXPECT_FALSE(run->force_released);
    EXPECT_EQ(run->cleanup_attempts, 0u);
    auto written = write_merge_integration_run(*run);
    EXPECT_EQ(written.size(), 39u);
    EXPECT_TRUE(written["mergeSha"].is_null());
    EXPECT_EQ(written["forceReleased"], false);
    EXPECT_EQ(read_merge_integration_run(written)->marker_files, std::vector<std::string>{"a"});

    Json positional = Json::array();
    for (auto const& [k, v] : written.items()) positional.push_back(v);
    EXPECT_TRUE(read_merge_integration_run(positional));
}

TEST(MergeIntegrationRunJson, StrictReading) {
    auto extra = receipt();
    extra["revision"] = 3;
    auto e = read_merge_integration_run(extra);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with("unknown field `revision`")) << e.error();
    auto negative = receipt();
    negative["repairAttempts"] = -1;
    EXPECT_FALSE(read_merge_integration_run(negative));
    auto missing = receipt();
    missing.erase("message");
    EXPECT_EQ(read_merge_integration_run(missing).error(), "missing field `message`");
}

}  // namespace
}  // namespace ravel::test
