#include <gtest/gtest.h>

#include "json/json.h"
#include "storage/merge_integration_guards.h"
#include "storage/merge_integration_ledger.h"
#include "store_fixture.h"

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

struct GuardPaths : StoreFixture {
    void add(std::string const& run, std::string const& payload) {
        auto guard = db->lock();
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "(?1, 1, 2, ?1, ?1, '/p', '/p', ?2, ?2, ?1, 'main', 'finish_branch', 'active', ?3, ?1, ?1)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(run, "/w/" + run, payload));
        ASSERT_TRUE(stmt->run());
    }
};

// Every active row guards, in order; a readable receipt comes with it, an
// unreadable one with its failure text.
TEST_F(GuardPaths, CarryTheReceiptOrItsFailure) {
    add("a-run", receipt().dump());
    add("b-run", R"({"integrationVerified": "yes"})");  // an object, but no receipt
    auto paths = list_merge_integration_guard_paths(*db);
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), 2u);
    EXPECT_EQ((*paths)[0].run_id, "a-run");
    ASSERT_TRUE((*paths)[0].run);
    EXPECT_EQ((*paths)[0].run->marker_files, std::vector<std::string>{"a"});
    EXPECT_EQ((*paths)[1].source_worktree_path, "/w/b-run");
    EXPECT_EQ((*paths)[1].revision, 2);
    EXPECT_FALSE((*paths)[1].run);
    EXPECT_TRUE((*paths)[1].decode_error);
}

}  // namespace
}  // namespace ravel::test
