/*
 * Exercises merge receipts against a real Git repository and database. The fixture commits on a
 * feature checkout, merges it into main and keeps the commit ids, from which verified() builds a
 * receipt. Tests store that receipt, then alter a field, the checkout, the session or the settings
 * switch and check what the startup sweep, the receipt commands, the proofs and the guarded
 * integration commands make of it. A row written by store() starts at revision 1, and commands
 * that change it must name the revision they expect.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "runtime/task_pool.h"
#include "handover/integration_commands.h"
#include "merge_integration/receipt_commands.h"
#include "merge_integration/startup_reconciliation.h"
#include "settings/worktree_roots.h"
#include "storage/merge_integration_rules.h"
#include "terminal/terminal_pool.h"
#include "storage/merge_integration_store.h"
#include "worktree/worktree_fixture.h"

namespace ravel::merge_integration {
namespace {

// A project whose feature checkout was merged into main, the session that
// made it, and receipts stored as the front end left them.
struct ReceiptLedgerTest : test::StateFixture {
    std::filesystem::path feature;
    std::string tip;
    std::string base;
    std::string merge;
    // Succeeds for whatever it is asked, so results depend on the Git and database state set up
    // here and not on processes that happen to run on the machine.
    ProcessAbsenceProof const gone = [](std::string const&) -> Proof<> { return {}; };

    void SetUp() override {
        StateFixture::SetUp();
        // The switch has to be on before a test starts, since receipts are retired and
        // reservations refused while it is off.
        switch_supervised("true");
        feature = checkout("feature");
        // An empty commit is enough to give the branch a tip that differs from main without
        // touching a file, so the checkout stays clean.
        git_in(feature, {"commit", "-q", "--allow-empty", "-m", "work"});
        tip = git_in(feature, {"rev-parse", "HEAD"});
        // Must be read before the merge: afterwards main names the merge commit, and base and
        // merge would be the same id.
        base = repo->git({"rev-parse", "main"});
        // Main has not moved since the branch was made, so without --no-ff Git would fast-forward
        // and there would be no merge commit distinct from tip.
        repo->git({"merge", "-q", "--no-ff", "-m", "merge", "feature"});
        merge = repo->git({"rev-parse", "main"});
        add_session("s1", "connected", feature.string(), "feature");
    }
    // The value is pasted into the JSON unquoted: "true" and "false" become booleans, while "tru"
    // makes the whole file invalid, which one test uses to get an unreadable switch.
    void switch_supervised(std::string const& value) {
        test::write_text(dir / "data" / "settings.json", R"({"supervisedGitIntegration": )" + value + "}");
        // The setting is cached, so without the reset a change made in the middle of a test could
        // go unnoticed.
        reset_supervised_git_cache();
    }
    // A receipt whose merge is proven and which has only cleanup left. It does not mark the
    // session as closed, so tests that need a closed session set session_closed themselves.
    MergeIntegrationRun verified(std::string const& id = "run-1") const {
        MergeIntegrationRun r;
        r.id = id;
        r.session_id = "s1";
        r.project_path = project().string();
        r.worktree_path = feature.string();
        r.source_branch = "feature";
        r.base_branch = "main";
        r.intent = "finish_branch";
        r.phase = "cleanup";
        r.status = "running";
        r.resume_phase = "cleanup";
        r.message = "Cleaning up";
        r.max_repair_attempts = 3;
        r.expected_source_head = tip;
        r.expected_base_head = base;
        r.integrated_source_tip = tip;
        r.merge_sha = merge;
        r.integration_verified = true;
        r.created_at = "2026-01-01T10:00:00.000Z";
        r.updated_at = "2026-01-01T10:00:00.000Z";
        return r;
    }
    // Inserts the row with plain SQL instead of the persist command, so a test can store a state
    // or a body that the command would not accept. A given payload replaces only the JSON column;
    // the other columns still come from r. The assertions return from this helper alone, so after
    // a failure the calling test carries on.
    void store(MergeIntegrationRun const& r, std::string const& payload = {}) {
        auto guard = db->lock();
        ASSERT_TRUE(guard);
        // Falls back to the path as written when no key can be worked out, which lets a row name a
        // worktree that is not on disk, such as other-2.
        auto key = [](std::string const& p) {
            auto k = storage::merge_integration::canonical_directory_key(p, "path");
            return k ? *k : p;
        };
        // The status column is the ledger's own 'active', separate from the "running" inside the
        // payload. Parameter 2 fills both session columns and parameter 10 both timestamps.
        auto stmt = guard->conn().prepare(
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, intent, status, payload_json, created_at, updated_at) VALUES "
            "(?1, 1, 1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, 'main', ?8, 'active', ?9, ?10, ?10)");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind_all(r.id, r.session_id, r.project_path, key(r.project_path), r.worktree_path,
                                   key(r.worktree_path), r.source_branch, r.intent,
                                   payload.empty() ? dump_json(write_merge_integration_run(r)) : payload,
                                   r.created_at));
        ASSERT_TRUE(stmt->run());
    }
    // Empty means that the load worked and found no such row; a load that fails is reported as a
    // test failure as well, so the two are not confused.
    std::optional<MergeIntegrationLedgerRecord> stored(std::string const& id) {
        auto loaded = ::ravel::load_merge_integration_run(*db, id);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : std::nullopt;
    }
    // Gives the counts in the order completed, quarantined, left active: "0 1 2" is one
    // quarantined row and two left as they were.
    std::string summary() {
        auto s = reconcile_merge_integration_ledger_inner(*state, gone);
        return fmt::format("{} {} {}", s.completed, s.quarantined, s.left_active);
    }
};

TEST_F(ReceiptLedgerTest, AVerifiedReceiptWhoseCheckoutIsGoneIsCompletedAtStartup) {
    store(verified());
    // Removing the worktree leaves the branch in place, which is why the completed receipt must
    // still say that the branch was not deleted.
    repo->git({"worktree", "remove", "--force", feature.string()});
    test::LogCapture log;
    EXPECT_EQ(summary(), "1 0 0") << log.text();
    auto r = stored("run-1");
    ASSERT_TRUE(r);
    // The stored receipt was at revision 1, and completing it is one single write.
    EXPECT_EQ(r->revision, 2);
    EXPECT_EQ(r->run.status, "completed");
    EXPECT_EQ(r->run.cleanup_disposition, "removed");
    EXPECT_EQ(r->run.message,
              "Verified merge of feature into main reconciled at startup: the source worktree was already removed.");
    EXPECT_FALSE(r->run.branch_deleted);
    // The stale session was closed on the way, and is no longer offered for recovery.
    auto guard = db->lock();
    auto stmt = guard->conn().prepare("SELECT status, was_open FROM sessions WHERE id = 's1'");
    ASSERT_TRUE(stmt && *stmt->step());
    EXPECT_EQ(stmt->column_text(0), "closed");
    EXPECT_EQ(stmt->column_int64(1), 0);
}

TEST_F(ReceiptLedgerTest, WhatCannotBeProvenStaysActiveAndUndecodableRowsAreQuarantined) {
    store(verified("run-live"));  // its checkout is still registered
    // Has no merge to prove: it is still integrating, without a merge commit. It gets its own
    // session, worktree and branch, so it shares only the project and base branch with run-live.
    auto unverified = verified("run-open");
    unverified.phase = "integrating";
    unverified.resume_phase = "integrating";
    unverified.integration_verified = false;
    unverified.merge_sha.reset();
    unverified.created_at = unverified.updated_at = "2026-01-02T10:00:00.000Z";
    unverified.session_id = "s2";
    unverified.worktree_path = (dir / "other-2").string();
    unverified.source_branch = "f2";
    store(unverified);
    auto broken = verified("run-bad");
    broken.created_at = "2026-01-03T10:00:00.000Z";
    broken.session_id = "s3";
    broken.worktree_path = (dir / "other-3").string();
    broken.source_branch = "f3";
    // The payload is valid JSON but not a receipt: id is a number and the other fields are absent.
    // The row therefore fails at decoding, though its columns are well formed.
    store(broken, "{\"id\": 1}");
    test::LogCapture log;
    EXPECT_EQ(summary(), "0 1 2");
    EXPECT_TRUE(log.contains("[merge-integration] startup sweep left verified receipt run-live active: the source "
                             "worktree is still a live Git checkout; the receipt stays driveable in-app"))
        << log.text();
    // Leaving a receipt active means not writing to it at all, so both revisions stay at 1.
    EXPECT_EQ(stored("run-live")->revision, 1);
    EXPECT_EQ(stored("run-open")->revision, 1);
    EXPECT_FALSE(stored("run-bad"));
}

TEST_F(ReceiptLedgerTest, TheSwitchDecidesBetweenReconcilingRetiringAndLeavingAlone) {
    store(verified());
    struct Case {
        char const* setting;
        bool kept;
        std::string line;
    };
    // The order matters, as both cases work on the one stored receipt. The unreadable switch must
    // keep it, and only then does "false" take it out of the ledger; the other way round there
    // would be nothing left to keep.
    std::vector<Case> const cases = {
        {"tru", true, "could not read the supervised Git integration switch: "},
        {"false", false,
         "[merge-integration] retired receipt run=run-1: supervised Git integration is disabled (archived in "
         "merge_integration_runs_quarantine)"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.setting);
        switch_supervised(c.setting);
        test::LogCapture log;
        reconcile_or_retire_receipts_at_startup(*state, gone);
        EXPECT_EQ(stored("run-1").has_value(), c.kept);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
    }
}

TEST_F(ReceiptLedgerTest, ReceiptCommandsCheckRevisionAcknowledgementAndProof) {
    store(verified());
    auto const r = verified();
    // The stored receipt again is a replay, whatever the revision said.
    auto replay = persist_merge_integration_run(*state, r, 7);
    ASSERT_TRUE(replay) << replay.error();
    EXPECT_EQ(replay->revision, 1);
    // This one receipt is sent twice below. With revision 7 it stops at the comparison with the
    // stored 1; with revision 1 it gets as far as the live proof. Its own session_closed flag does
    // not help there, because the proof looks at the stored session, which SetUp left connected.
    auto completed = r;
    completed.phase = "completed";
    completed.status = "completed";
    completed.session_closed = true;
    completed.cleanup_disposition = "removed";
    EXPECT_EQ(persist_merge_integration_run(*state, completed, 7).error(),
              "Merge integration run run-1, revision compare-and-swap failed: expected 7, found 1");
    // The session is still open: completion is refused with the live proof's reason.
    EXPECT_EQ(persist_merge_integration_run(*state, completed, 1).error(),
              "MERGE_INTEGRATION_TERMINAL_LIVE_PROOF_REJECTED: The durable source session is not positively persisted "
              "as closed.");
    // The acknowledgement is case-sensitive. The refusal changes nothing, so the next call can
    // still name revision 1.
    EXPECT_EQ(force_release_merge_integration_run(*state, "run-1", 1, "release").error(),
              "Force release requires the explicit \"RELEASE\" acknowledgement.");
    auto released = force_release_merge_integration_run(*state, "run-1", 1, "RELEASE");
    ASSERT_TRUE(released) << released.error();
    EXPECT_EQ(released->run.status, "completed");  // the integration is re-proven live
    // Takes the revision returned by the release, since the row may no longer be at 1.
    ASSERT_TRUE(dismiss_merge_integration_run(*state, "run-1", released->revision));
    EXPECT_TRUE(list_merge_integration_runs(*state, true)->empty());

    // Comes last because the steps above need the switch on. The reservation is then turned away
    // with the bare code.
    switch_supervised("false");
    TaskPool pool;
    TerminalPool terminals;
    EXPECT_EQ(reserve_merge_integration_run(*state, pool, terminals, r).error(), "MERGE_INTEGRATION_DISABLED");
}

TEST_F(ReceiptLedgerTest, MergeBoundaryAndRetainedSourceProofs) {
    auto r = verified();
    struct Case {
        char const* name;
        std::optional<std::string> merge_sha;
        // Empty stands for the commit made after this table is built, whose id is not known yet.
        std::string live_base;
        std::string expected;  // empty: proven
    };
    // History runs base, merge, later, with tip as the second parent of merge. The 12-character id
    // is refused although it names the right commit, since only a full id counts. In "tip not in
    // the merge", base is offered as the merge commit: it is an ancestor of the live head, so the
    // first ancestry check passes and the one for tip refuses it.
    std::vector<Case> const cases = {
        {"merged", merge, merge, ""},
        {"base moved past the merge", merge, "", ""},
        {"abbreviated merge id", merge.substr(0, 12), merge, "The proposed merge SHA is not the exact commit object"},
        {"base reset before the merge", merge, base,
         "The proposed merge receipt is not truthful: merge commit is not an ancestor of the live base head."},
        {"tip not in the merge", base, merge,
         "The proposed merge receipt is not truthful: integrated source tip is not an ancestor of the proposed merge "
         "commit."},
        {"no merge", std::nullopt, merge, "The proposed merge receipt has no exact merge commit."},
    };
    // Moves main one commit past the merge, so the merge is an ancestor of the live head without
    // being the head.
    repo->git({"commit", "-q", "--allow-empty", "-m", "later"});
    std::string const later = repo->git({"rev-parse", "HEAD"});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        r.merge_sha = c.merge_sha;
        auto proven = prove_recorded_merge_boundary(r, c.live_base.empty() ? later : c.live_base);
        EXPECT_EQ(proven ? std::string() : proven.error().substr(0, c.expected.size()), c.expected);
    }

    r = verified();
    EXPECT_TRUE(prove_exact_clean_retained_source(*db, r));
    // Untracked files alone make the checkout count as dirty. Of the 13 files n00 to n12 the
    // message lists twelve, up to n11, and puts an ellipsis for the rest, so n12 must not appear.
    // The two-digit numbers keep name order and number order the same.
    for (int i = 0; i < 13; ++i) test::write_text(feature / fmt::format("n{:02}.txt", i), "x");
    auto dirty = prove_exact_clean_retained_source(*db, r);
    ASSERT_FALSE(dirty);
    EXPECT_NE(dirty.error().find("?? n11.txt, …. Those changes"), std::string::npos) << dirty.error();
    EXPECT_EQ(dirty.error().find("n12.txt"), std::string::npos);
}

TEST_F(ReceiptLedgerTest, TransitionProofsFollowTheLiveState) {
    // A receipt that lags behind Git: it says the dispatch has started and knows of no merge,
    // while main already contains the tip.
    auto dispatched = verified();
    dispatched.phase = dispatched.resume_phase = "integrating";
    dispatched.integration_verified = false;
    dispatched.merge_sha.reset();
    dispatched.integration_dispatch_started = true;
    dispatched.requires_guarded_dispatch = true;
    auto cleared = dispatched;
    cleared.integration_dispatch_started = false;
    auto cancelled = dispatched;
    cancelled.phase = "cancelled";
    cancelled.status = "cancelled";
    cancelled.integration_dispatch_started = false;
    auto accepted = verified();
    // Turns the outcome into one text, either the refusal or the three flags, so each transition
    // can be checked with a single comparison.
    auto proof = [&](MergeIntegrationRun const& prev, MergeIntegrationRun const& next) {
        auto p = persistence_transition_proof_with_process_proof(*state, prev, next, gone);
        if (!p) return p.error();
        return fmt::format("integration={} dispatch={} retained={}", p->integration_proven, p->dispatch_reconciled,
                           p->retained_source_proven);
    };
    EXPECT_EQ(proof(dispatched, cleared),
              "The dispatched source is now integrated; the receipt must accept that proof instead of clearing "
              "dispatch state.");
    // The previous receipt here is the cleared one, with no dispatch marked as started. It still
    // requires guarded dispatch, and with the tip already in main that is enough to refuse the
    // cancellation.
    EXPECT_EQ(proof(cleared, cancelled),
              "Cancellation is unsafe because a prior guarded source is already integrated; record verified "
              "integration instead.");
    EXPECT_EQ(proof(dispatched, accepted), "integration=true dispatch=true retained=false");

    // The worktree has to go first, since Git won't delete a branch that is checked out in one,
    // even with -D.
    repo->git({"worktree", "remove", "--force", feature.string()});
    repo->git({"branch", "-D", "feature"});
    // The same pair of receipts was accepted a moment ago. Only the branch has changed, and the
    // merge is still in main, so the verdict comes from the live repository and not from the
    // receipts.
    EXPECT_EQ(proof(dispatched, accepted), "Integration cannot be accepted after the exact source branch disappeared.");
}

// The authorized integration commands admit a capability only at their exact
// receipt boundary; the unsupervised one only where no receipt owns the path.
TEST_F(ReceiptLedgerTest, IntegrationCommandsAreAdmittedOnlyAtTheirReceiptBoundary) {
    store(verified());
    TaskPool pool;
    // Matches the stored row in run, session, project, revision 1, worktree and branch, so a
    // refusal of cap is due to the state of the receipt and not to a mismatch.
    worktree::MergeIntegrationMutationCapability const cap{"run-1", "s1", project().string(), 1, feature.string(),
                                                          "feature"};
    auto stale = cap;
    // Zero is below the lowest valid revision, so it is refused for its range before any
    // comparison with the stored 1 matters.
    stale.expected_revision = 0;
    auto const path = project().string();
    // Joins the message for the user and the raw reason, because the refusals below share the
    // first and differ only in the second.
    auto del = [&](std::optional<worktree::MergeIntegrationMutationCapability> const& c) {
        auto r = handover::delete_integrated_branch_guarded(*state, pool, c, path, "feature", tip, "main");
        return r ? std::string("deleted") : r.error().message + " | " + r.error().raw;
    };
    std::string const cleanup = "The supervised integration receipt no longer authorizes feature-branch cleanup. "
                                "Nothing was changed.";
    EXPECT_EQ(del(cap), cleanup + " | The receipt is not in verified post-session cleanup for this exact source tip.");
    EXPECT_EQ(del(stale), cleanup + " | The supervised integration revision must be at least 1.");
    // The same capability does not carry over to another command: merging needs a receipt at its
    // dispatch boundary, and this one is already in cleanup.
    auto merged = handover::merge_handover_guarded(*state, pool, cap, path, "feature", tip, "main", base);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().raw,
              "The receipt is not at an authorized guarded-dispatch boundary for this exact source tip.");

    // Closed session: the boundary admits the cleanup, which git then refuses
    // for its own reason (the branch is still checked out).
    auto closed = verified();
    closed.session_closed = true;
    {
        auto guard = db->lock();
        // The table holds a single row, so no WHERE is needed. Only the payload changes; the
        // revision column stays at 1, the value that cap names.
        auto stmt = guard->conn().prepare("UPDATE merge_integration_runs SET payload_json = ?1");
        ASSERT_TRUE(stmt && stmt->bind_all(dump_json(write_merge_integration_run(closed))) && stmt->run());
    }
    // The expected sentence is 62 characters long, so the comparison leaves out the separator and
    // the raw reason that del appends.
    EXPECT_EQ(del(cap).substr(0, 62), "The feature branch is checked out in a workspace. It was kept.");

    // No capability: the verified receipt still owns its source checkout.
    auto note = handover::commit_handover_artifact(*state, pool, feature.string(), "feature", tip, tip, "# n\n");
    ASSERT_FALSE(note);
    EXPECT_EQ(note.error().message,
              "The supervised integration receipt no longer authorizes the reviewed handover commit. Nothing was "
              "changed.");
    EXPECT_TRUE(note.error().raw.starts_with("Supervised Git integration run-1 owns this repository/worktree."));
    // Checking the integration takes no capability and works even while the receipt owns the
    // checkout.
    auto proof = handover::verify_branch_integration(*state, pool, path, "feature", tip, "main");
    ASSERT_TRUE(proof) << proof.error().message;
    EXPECT_TRUE(proof->integrated);
}

}  // namespace
}  // namespace ravel::merge_integration
