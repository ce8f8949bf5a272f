/*
 * Covers how a receipt is read from and written to JSON, and how the guard listing decodes the
 * receipts stored in active rows. The JSON tests edit the sample from receipt(), and the reader is
 * strict about field names and types but leaves the vocabulary of phases to later checks. The
 * listing applies those checks too, and it compares the payload with the columns of its row. A bad
 * payload does not fail the listing: the entry comes back without a receipt and with the reason.
 */
#include <gtest/gtest.h>

#include <functional>

#include "json/json.h"
#include "storage/merge_integration_guards.h"
#include "storage/merge_integration_ledger.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

// The phase merging is not a supported value, which the reader does not mind but the listing
// would, so stored() replaces it. The single entry in markerFiles is there to be found again after
// a round trip.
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
    // The sample has 36 fields, and the writer adds the three that were absent, which makes 39.
    // Absent values are written out as null, false or 0 and not left out.
    EXPECT_EQ(written.size(), 39u);
    EXPECT_TRUE(written["mergeSha"].is_null());
    EXPECT_EQ(written["forceReleased"], false);
    EXPECT_EQ(read_merge_integration_run(written)->marker_files, std::vector<std::string>{"a"});

    // The reader also takes an array of bare values. Meaning then depends on position alone, so
    // the writer's field order has to match the reader's, and reordering fields on one side would
    // break this.
    Json positional = Json::array();
    for (auto const& [k, v] : written.items()) positional.push_back(v);
    EXPECT_TRUE(read_merge_integration_run(positional));
}

TEST(MergeIntegrationRunJson, StrictReading) {
    auto extra = receipt();
    // The revision belongs to the ledger row and not to the receipt, so finding it inside is an
    // error and is not ignored.
    extra["revision"] = 3;
    auto e = read_merge_integration_run(extra);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().starts_with("unknown field `revision`")) << e.error();
    auto negative = receipt();
    // A negative count must be refused and not wrapped into a huge unsigned number.
    negative["repairAttempts"] = -1;
    EXPECT_FALSE(read_merge_integration_run(negative));
    auto missing = receipt();
    // Unlike the three fields with defaults, message has to be present.
    missing.erase("message");
    EXPECT_EQ(read_merge_integration_run(missing).error(), "missing field `message`");
}

struct GuardPaths : StoreFixture {
    static constexpr char const* kCreated = "2024-01-01T00:00:00Z";
    // The run name also serves as both session ids and as the source branch, and the worktree path
    // is derived from it. Binding the payload as a parameter spares the JSON from SQL quoting.
    void add(std::string const& run, std::string const& payload, std::string const& updated = kCreated) {
        auto guard = db->lock();
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "(?1, 1, 2, ?1, ?1, '/p', '/p', ?2, ?2, ?1, 'main', 'finish_branch', 'active', ?3, ?4, ?5)");
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(run, "/w/" + run, payload, kCreated, updated));
        ASSERT_TRUE(stmt->run());
    }
    // A receipt as the application stores it for the row add(run) writes.
    static Json stored(std::string const& run) {
        // These values repeat what add() puts in the columns. If the two drift apart, the listing
        // reports a mismatch where a whole receipt is expected.
        auto r = receipt();
        r["id"] = r["sessionId"] = r["sourceBranch"] = run;
        r["projectPath"] = "/p";
        r["worktreePath"] = "/w/" + run;
        r["phase"] = "preflight";
        return r;
    }
};

// Every active row guards, in order; a whole receipt comes with it, an
// unreadable one with its failure text.
TEST_F(GuardPaths, CarryTheReceiptOrItsFailure) {
    add("a-run", stored("a-run").dump());
    // The flag is a string here where the reader needs a boolean.
    add("b-run", R"({"integrationVerified": "yes"})");  // an object, but no receipt
    auto paths = list_merge_integration_guard_paths(*db);
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), 2u);
    EXPECT_EQ((*paths)[0].run_id, "a-run");
    ASSERT_TRUE((*paths)[0].run) << (*paths)[0].decode_error.value_or("");
    EXPECT_EQ((*paths)[0].run->marker_files, std::vector<std::string>{"a"});
    EXPECT_EQ((*paths)[1].source_worktree_path, "/w/b-run");
    EXPECT_EQ((*paths)[1].revision, 2);
    EXPECT_FALSE((*paths)[1].run);
    EXPECT_TRUE((*paths)[1].decode_error);
}

// A row is handed on as a receipt only when it passes what a written row
// must pass; otherwise it says which rule it broke, and still guards as its
// own flag says.
TEST_F(GuardPaths, ARowThatBreaksAStoredRuleIsNoReceipt) {
    struct Case {
        char const* run;
        std::function<std::string(Json)> payload;  // from the row's stored receipt
        std::string broken;                        // empty: the receipt is whole
        std::string updated = kCreated;
    };
    // Makes an edit that replaces one field of the row's otherwise whole receipt, so the reported
    // failure can be traced to that field.
    auto set = [](char const* key, Json value) {
        return [=](Json r) {
            r[key] = value;
            return r.dump();
        };
    };
    // The length 14 keeps the text after the NUL: 8 characters, the NUL itself, then 5 more. Read
    // as a C string it would end at /w/c-nul and seem to match the column. The last case is whole,
    // since its far-off updated time is also written to the column.
    std::vector<Case> const cases = {
        {"a-phase", set("phase", "exploding"), "phase has unsupported value exploding"},
        {"b-status", set("status", "rm -rf /"), "status has unsupported value rm -rf /"},
        {"c-nul", set("worktreePath", std::string("/w/c-nul\0/gone", 14)), "worktree_path contains control characters"},
        {"d-column", set("worktreePath", "/w/elsewhere"), "payload does not match its checked identity/status columns"},
        {"e-twice",
         [](Json r) {
             // Position 1 is just behind the opening brace, so the key appears twice, first with
             // the wrong path. A parser that keeps the last value would see only the correct one
             // and miss the conflict.
             auto text = r.dump();
             return text.insert(1, R"("worktreePath":"/w/elsewhere",)");
         },
         "duplicate"},
        {"f-later", set("updatedAt", "2999-01-01T00:00:00.000Z"), "", "2999-01-01T00:00:00.000Z"},
    };
    // The names start with a to f in table order, and the comparison by index below relies on the
    // listing returning them in that order.
    for (auto const& c : cases) add(c.run, c.payload(stored(c.run)), c.updated);
    auto paths = list_merge_integration_guard_paths(*db);
    ASSERT_TRUE(paths) << paths.error();
    ASSERT_EQ(paths->size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto const& entry = (*paths)[i];
        SCOPED_TRACE(entry.run_id);
        // The flag is reported even for rows whose receipt was rejected.
        EXPECT_EQ(entry.integration_verified, false);
        if (cases[i].broken.empty()) {
            EXPECT_TRUE(entry.run) << entry.decode_error.value_or("");
            continue;
        }
        EXPECT_FALSE(entry.run);
        EXPECT_NE(entry.decode_error.value_or("").find(cases[i].broken), std::string::npos)
            << entry.decode_error.value_or("");
    }
}

}  // namespace
}  // namespace ravel::test
