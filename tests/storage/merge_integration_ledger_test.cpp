// The merge-integration ledger as the recovery tools read and clear it.
#include "storage/merge_integration_ledger.h"

#include <gtest/gtest.h>

#include "store_fixture.h"

namespace ravel::test {
namespace {

// The fixture writes rows with plain SQL instead of going through the store, so a test can set up
// ledger states directly, including ones where a row's two statuses disagree.
struct MergeIntegrationLedger : StoreFixture {
    // ledger_status goes into the status column and own_status into the status inside
    // payload_json, so the two can differ. The revision also becomes the last digit of created_at,
    // 3 giving 2026-01-01T00:00:03Z, so it has to stay a single digit. The values are joined into
    // the SQL text, so they must not contain a single quote.
    void add_run(std::string const& id, std::string const& ledger_status, std::string const& own_status,
                 int revision = 3) {
        exec("INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
             "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
             "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES ('" +
             id + "', 1, " + std::to_string(revision) + ", 's-" + id + "', 's-" + id + "', '/p', '/p', '/w/" + id +
             "', '/w/" + id + "', 'b/" + id + "', 'main', 'finish_branch', '" + ledger_status +
             "', '{\"status\":\"" + own_status + "\",\"phase\":\"merge\"}', '2026-01-01T00:00:0" +
             std::to_string(revision) + "Z', '2026-01-01T00:00:00Z')");
    }
    std::vector<std::string> run_ids() { return query("SELECT run_id FROM merge_integration_runs ORDER BY run_id"); }
};

// Each row differs from the clearable one in a single status: running has another status in its
// payload, finished has another one in its column. A run counts as stranded when the column says
// active and the payload says attention.
TEST_F(MergeIntegrationLedger, ClearingDeletesOnlyAStrandedRunOfTheExpectedRevision) {
    add_run("stranded", "active", "attention", 3);
    add_run("running", "active", "merging", 3);
    add_run("finished", "completed", "attention", 3);
    struct Case {
        char const* name;
        char const* run_id;
        std::int64_t revision;
        std::string error;
    };
    // The cases share one database and run in order. The refusals come first and must leave the
    // row alone, the sixth case deletes it, and the last repeats that call and finds nothing.
    Case const cases[] = {
        {"no revision", "stranded", 0, "Database error: expected_revision must be at least 1"},
        {"unknown run", "ghost", 3, "Database error: Merge integration run not found: ghost"},
        {"stale revision", "stranded", 2,
         "Database error: Merge integration run stranded, revision compare-and-swap failed: expected 2, found 3"},
        {"not in attention", "running", 3,
         "Database error: Merge integration run running does not need attention and cannot be cleared here"},
        {"ledger run already ended", "finished", 3,
         "Database error: Merge integration run finished does not need attention and cannot be cleared here"},
        {"stranded", "stranded", 3, "<ok>"},
        {"already cleared", "stranded", 3, "Database error: Merge integration run not found: stranded"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(clear_stranded_merge_integration_run(*db, c.run_id, c.revision)), c.error);
    }
    EXPECT_EQ(run_ids(), (std::vector<std::string>{"'finished'", "'running'"}));
    // A clear leaves no entry among the force releases.
    EXPECT_EQ(query("SELECT COUNT(*) FROM merge_integration_force_releases"), std::vector<std::string>{"0"});
}

TEST_F(MergeIntegrationLedger, AClearThatCannotTakeEffectIsAnError) {
    // A rule that silently swallows the deletion: the read-back finds the row.
    add_run("stranded", "active", "attention");
    // RAISE(IGNORE) makes SQLite skip the row without reporting an error, so a DELETE that
    // succeeds does not prove that the row is gone.
    exec("CREATE TRIGGER keep_runs BEFORE DELETE ON merge_integration_runs BEGIN SELECT RAISE(IGNORE); END");
    EXPECT_EQ(error_of(clear_stranded_merge_integration_run(*db, "stranded", 3)),
              "Database error: Clear stranded merge integration run failed: run stranded changed while it was being "
              "cleared");
    EXPECT_EQ(run_ids(), std::vector<std::string>{"'stranded'"});
}

TEST_F(MergeIntegrationLedger, ListingReadsTheRunsOwnStatus) {
    // The rows go in as b, a, c, so finding a first below rules out insertion order.
    add_run("b", "active", "attention", 2);
    add_run("a", "active", "merging", 1);
    add_run("c", "cancelled", "cancelled", 3);
    auto active = value_of(list_merge_integration_runs(*db, false));
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[0].run.id, "a");
    // The column of this row says active, so attention can only have come from the payload.
    EXPECT_EQ(active[1].run.status, "attention");
    EXPECT_EQ(active[1].revision, 2);
    EXPECT_EQ(value_of(list_merge_integration_runs(*db, true)).size(), 3u);
}

}  // namespace
}  // namespace ravel::test
