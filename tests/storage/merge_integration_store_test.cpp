/*
 * Runs the store's operations on a receipt against a real database: reserve, persist, load,
 * release by force, dismiss, quarantine, purge and the owner check. The fixture creates two
 * directories and a session that owns the worktree, and receipt() describes a run that fits them.
 * Most tests reserve that run first, which gives revision 1, and then change it. Updates name the
 * revision they expect, so a caller with an outdated view gets an error instead of overwriting
 * newer state.
 */
#include <gtest/gtest.h>

#include <limits>

#include "storage/merge_integration_store.h"
#include "store_fixture.h"

namespace ravel::test {
namespace {

namespace mi = storage::merge_integration;
using Proof = mi::MergeIntegrationTransitionProof;

struct MergeIntegrationStore : StoreFixture {
    // Both paths are built from dir when the fixture is constructed, but the directories
    // themselves appear only in SetUp.
    std::filesystem::path project = dir / "project";
    std::filesystem::path worktree = dir / "worktree";

    void SetUp() override {
        StoreFixture::SetUp();
        std::filesystem::create_directories(project);
        std::filesystem::create_directories(worktree);
        // The paths and the branch must agree with receipt(), because this row is what makes s1
        // the owner of the checkout.
        exec("INSERT INTO sessions (id, name, project_path, created_at, isolation, worktree_path, branch) VALUES "
             "('s1', 'n', '" + project.string() + "', '2026-01-01', 'worktree', '" + worktree.string() +
             "', 'feature')");
    }

    MergeIntegrationRun receipt() const {
        MergeIntegrationRun r;
        r.id = "run-1";
        r.session_id = "s1";
        r.project_path = project.string();
        r.worktree_path = worktree.string();
        r.source_branch = "feature";
        r.base_branch = "main";
        r.intent = "commit_merge_keep_open";
        r.phase = "preflight";
        r.status = "queued";
        r.resume_phase = "preflight";
        r.message = "Waiting";
        r.max_repair_attempts = 3;
        r.created_at = "2026-01-01T10:00:00.000Z";
        r.updated_at = "2026-01-01T10:00:00.000Z";
        return r;
    }

    // Reserves the same receipt each time with an empty proof, so a second call within a test is
    // an exact repeat.
    MergeIntegrationLedgerRecord reserve() { return value_of(reserve_merge_integration_run_with_proof(*db, receipt(), {})); }

    // The table name becomes part of the SQL, so pass fixed names only.
    std::int64_t count(std::string const& table) {
        auto g = db->lock();
        auto stmt = g->conn().prepare("SELECT COUNT(*) FROM " + table);
        // The step inside the expectation is what fetches the row, so the read below depends on
        // this line being kept.
        EXPECT_TRUE(stmt && *stmt->step());
        return stmt->column_int64(0);
    }
};

TEST_F(MergeIntegrationStore, ReserveIsIdempotentAndRefusesLateOrSameDirectoryReceipts) {
    // Repeating the reservation returns the stored record at revision 1 and adds no row. A caller
    // that did not see the first answer can therefore ask again.
    EXPECT_EQ(reserve().revision, 1);
    EXPECT_EQ(reserve().revision, 1);
    EXPECT_EQ(count("merge_integration_runs"), 1);

    auto late = receipt();
    // A new id keeps this from being treated as a repeat of run-1, so the rule about the starting
    // phase is reached.
    late.id = "run-2";
    late.phase = "checkpoint";
    EXPECT_EQ(error_of(reserve_merge_integration_run_with_proof(*db, late, {})),
              "Database error: Invalid merge integration run: new receipts must start queued in preflight; only a "
              "backend-verified active recovery receipt may start later");
    auto same_dir = receipt();
    same_dir.id = "run-3";
    // The added dot makes the path differ as text while it still names the project directory,
    // which a comparison of strings would not notice.
    same_dir.worktree_path = (dir / "project" / ".").string();
    EXPECT_EQ(error_of(reserve_merge_integration_run_with_proof(*db, same_dir, {})),
              "Database error: Invalid merge integration run: project_path and worktree_path resolve to the same "
              "directory");
    auto changed = receipt();
    // Same id but other content: this is neither a repeat nor an update, so the stored receipt
    // stays and the caller is told to reconcile.
    changed.message = "Other";
    EXPECT_EQ(error_of(reserve_merge_integration_run_with_proof(*db, changed, {})),
              "Database error: Invalid merge integration run: run run-1 already exists with a different receipt; "
              "list and reconcile it");
}

TEST_F(MergeIntegrationStore, PersistMovesOneRevisionAtATime) {
    reserve();
    auto next = receipt();
    next.phase = "checkpoint";
    next.status = "running";
    next.updated_at = "2026-01-01T10:00:01.000Z";
    // Revisions start at 1, so 0 is refused as an argument before it is compared with the stored
    // one.
    EXPECT_EQ(error_of(persist_merge_integration_run_with_proof(*db, next, 0, {})),
              "Database error: Invalid merge integration run: expected_revision must be at least 1");
    EXPECT_EQ(error_of(persist_merge_integration_run_with_proof(*db, next, 2, {})),
              "Database error: Merge integration run run-1 revision compare-and-swap failed: expected 2, found 1");
    auto stored = value_of(persist_merge_integration_run_with_proof(*db, next, 1, {}));
    EXPECT_EQ(stored.revision, 2);
    // An exact replay returns the stored record whatever revision it names.
    EXPECT_EQ(value_of(persist_merge_integration_run_with_proof(*db, next, 7, {})).revision, 2);
    // This receipt changes created_at and also moves updated_at back. The broken identity is the
    // failure reported.
    auto back = next;
    back.phase = "resolving";
    back.updated_at = "2026-01-01T09:59:59.000Z";
    back.created_at = "2026-01-01T09:00:00.000Z";
    EXPECT_TRUE(error_of(persist_merge_integration_run_with_proof(*db, back, 2, {})).find("immutable identity") !=
                std::string::npos);
    back.created_at = next.created_at;
    // With created_at restored, half a second past ten is later than the creation but earlier than
    // the stored 10:00:01.000, so the update would go back in time.
    back.updated_at = "2026-01-01T10:00:00.500Z";
    EXPECT_EQ(error_of(persist_merge_integration_run_with_proof(*db, back, 2, {})),
              "Database error: Invalid merge integration run: updated_at cannot move backwards");
    auto loaded = value_of(load_merge_integration_run(*db, "run-1"));
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->revision, 2);
    EXPECT_EQ(loaded->run.phase, "checkpoint");
    // An unknown run is an empty result and not an error.
    EXPECT_FALSE(value_of(load_merge_integration_run(*db, "absent")));
}

TEST_F(MergeIntegrationStore, ForceReleaseArchivesAndOnlyTerminalReceiptsAreDismissed) {
    reserve();
    // The revision is checked before the state: with 2 the caller hears about the mismatch, and
    // only with the right one that the run is still active.
    EXPECT_EQ(error_of(dismiss_merge_integration_run(*db, "run-1", 2)),
              "Database error: Merge integration run run-1 revision compare-and-swap failed: expected 2, found 1");
    EXPECT_EQ(error_of(dismiss_merge_integration_run(*db, "run-1", 1)),
              "Database error: Merge integration run run-1 is active and cannot be dismissed");
    // Releasing ends the run and counts as a change, so the revision goes from 1 to 2. The archive
    // entry read below keeps the old revision and status.
    auto released = value_of(force_release_merge_integration_run(*db, "run-1", 1, true));
    EXPECT_EQ(released.revision, 2);
    EXPECT_EQ(released.run.status, "cancelled") << "nothing was accepted, so a live re-proof cannot complete it";
    EXPECT_TRUE(released.run.force_released);
    {
        // The inner block lets go of the lock and the statement before the store is called again.
        auto g = db->lock();
        auto stmt = g->conn().prepare("SELECT prior_revision, prior_status, outcome FROM merge_integration_force_releases");
        ASSERT_TRUE(stmt && *stmt->step());
        EXPECT_EQ(stmt->column_int64(0), 1);
        EXPECT_EQ(stmt->column_text(1), "active");
        EXPECT_EQ(stmt->column_text(2), "cancelled");
    }
    // Revision 2 is the current one, so this refusal is about the state: a run that has ended
    // cannot be released a second time.
    EXPECT_EQ(error_of(force_release_merge_integration_run(*db, "run-1", 2, false)),
              "Database error: Merge integration run run-1 is already terminal (cancelled) and needs no force release");
    expect_ok(dismiss_merge_integration_run(*db, "run-1", 2));
    EXPECT_EQ(count("merge_integration_runs"), 0);
}

TEST_F(MergeIntegrationStore, UndecodableRowsAreQuarantinedNotRead) {
    reserve();
    // Only the column changes, while the payload still says queued. Loading compares the two and
    // refuses the row.
    exec("UPDATE merge_integration_runs SET status = 'completed'");
    EXPECT_TRUE(error_of(load_merge_integration_run(*db, "run-1"))
                    .ends_with("stored run run-1 payload does not match its checked identity/status columns"));
    EXPECT_EQ(error_of(quarantine_merge_integration_run(*db, "absent", "why")),
              "Database error: Merge integration run absent was not found for quarantine");
    // The purge does not need a readable receipt. The row that could not be loaded is moved to the
    // quarantine table, and its id is returned.
    EXPECT_EQ(value_of(purge_merge_integration_receipts(*db, "supervised Git integration is disabled")),
              std::vector<std::string>{"run-1"});
    EXPECT_EQ(count("merge_integration_runs"), 0);
    EXPECT_EQ(count("merge_integration_runs_quarantine"), 1);
    // With nothing left to purge the result is an empty list, whereas quarantining one named run
    // that does not exist is an error.
    EXPECT_TRUE(value_of(purge_merge_integration_receipts(*db, "again")).empty());
}

TEST_F(MergeIntegrationStore, OwnerAssertionComparesTheStoredIdentity) {
    reserve();
    EXPECT_EQ(value_of(assert_active_merge_integration_owner(*db, "run-1", "s1", project.string(), worktree.string(),
                                                             "feature"))
                  .revision,
              1);
    // Only the branch differs from the successful call above, and that is enough to be refused:
    // the session and both paths do not make up for it.
    EXPECT_EQ(error_of(assert_active_merge_integration_owner(*db, "run-1", "s1", project.string(), worktree.string(),
                                                             "other")),
              "Database error: Merge integration run run-1 does not own the supplied active Git/session identity");
}

}  // namespace
}  // namespace ravel::test
