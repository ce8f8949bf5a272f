/*
 * Checks the clean-up of a session whose branch has already been merged: its identity and receipt
 * are proven, its process is ended, its row is closed and its checkout is dealt with. The fixture
 * builds a state on a real repository in which row, live record, receipt and request agree, and
 * the tests then disturb parts of it. The result reports process, row and checkout separately, so
 * a clean-up that stops halfway can be told from a refusal. Some tests call
 * reconcile_cleanup_worktree alone, which handles just the checkout and has to prove that the
 * source commit is in the base branch.
 */
#include "session/session_cleanup.h"

#include "close_fixture.h"
#include "session/cleanup_worktree.h"

namespace ravel::session::close_test {
namespace {

// A closed-off integration: "feature" (one commit of its own) merged into
// main, its session still connected on its checkout, and a receipt at the
// clean-up boundary.
struct CleanupTest : CloseFixture {
    std::string const id = "cleanup-session";
    // The same text goes into the row, the live record, the receipt and the request; a difference
    // in one of them is enough for a refusal.
    std::string const base_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    fs::path wt;
    // The commit made on feature before the merge, which the clean-up must find in main.
    std::string tip;
    SessionCleanupRequest request;

    void SetUp() override {
        CloseFixture::SetUp();
        wt = checkout("feature");
        test::GitRepo in_checkout(wt, false);
        in_checkout.write("f.txt", "f\n");
        tip = in_checkout.commit_all("feature");
        // --no-ff forces a merge commit, so main's first parent is its state without the feature.
        // A later test steps back to it to undo the integration.
        repo->git({"merge", "-q", "--no-ff", "-m", "merge", "feature"});
        // Needs wt and tip, so it can only run once the checkout and its commit exist.
        reset();
    }

    /// The reviewed state: stored row, live record, receipt and request.
    void reset() {
        PersistedSession row;
        row.id = id;
        row.project_path = project().string();
        row.status = "connected";
        row.isolation = "worktree";
        row.worktree_path = wt.string();
        row.branch = "feature";
        row.base_tree_sha = base_tree;
        // Not part of the proof; it is there to show that closing the row leaves this column
        // alone.
        row.cli_session_id = "cli-1";
        store(row);
        SessionInfo info;
        info.id = id;
        info.project_path = project().string();
        info.status = SessionStatus::Connected;
        info.isolation = "worktree";
        info.worktree_path = wt.string();
        info.branch = "feature";
        info.base_tree_sha = base_tree;
        remember(info);
        receipt("cleanup", true);

        // Each field repeats a value of the receipt written above, including revision 1, so an
        // untouched request passes the identity checks.
        request.capability = {"run-1", id, project().string(), 1, wt.string(), "feature"};
        request.session_id = id;
        request.expected_project_path = project().string();
        request.expected_worktree_path = wt.string();
        request.expected_branch = "feature";
        request.expected_base_tree_sha = base_tree;
        request.expected_source_tip = tip;
        request.expected_base_branch = "main";
    }

    // Deletes the old receipt first, so a test can call this again to change the phase or the
    // verified flag. The revision stays at 1, so a refusal then comes from the changed field and
    // not from a stale capability.
    void receipt(std::string const& phase, bool verified) {
        Json payload = {{"phase", phase},
                        {"integrationVerified", verified},
                        {"integratedSourceTip", tip},
                        {"baseBranch", "main"},
                        {"sessionBaseTreeSha", base_tree}};
        sql("DELETE FROM merge_integration_runs;"
            "INSERT INTO merge_integration_runs (run_id, schema_version, revision, source_session_id, "
            "current_session_id, project_path, project_path_key, source_worktree_path, source_worktree_key, "
            "source_branch, base_branch, session_base_tree_sha, intent, status, payload_json, created_at, updated_at) "
            "VALUES ('run-1', 1, 1, '" +
            id + "', '" + id + "', '" + project().string() + "', 'pk', '" + wt.string() +
            "', 'wk', 'feature', 'main', '" + base_tree + "', 'finish_branch', 'active', '" + payload.dump() +
            "', 't', 't')");
    }

    // Reads the request at the time of the call, so changes a test makes to it beforehand take
    // effect.
    std::expected<CloseSessionResult, std::string> reconcile() {
        return reconcile_session_cleanup_with_process_proof(app, *state, languages, terminals, request);
    }
};

TEST_F(CleanupTest, AnIntegratedSessionIsClosedAndItsRemovedCheckoutProvenGone) {
    publish(id, wt);
    // The pid is noted while the process still runs, since the end of the test has to show that it
    // is gone.
    pid_t const pid = child_pid(0);
    // Git removes the directory and its registration together, so the worktree step finds nothing
    // left to do and reports Removed.
    repo->git({"worktree", "remove", wt.string()});  // the checkout went with the integration
    auto result = reconcile();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (CloseSessionResult{true, true, CloseSessionWorktreeSweep::Removed, std::nullopt}));
    EXPECT_FALSE(alive(pid));
    auto stored = row(id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "closed");
    EXPECT_EQ(stored->cli_session_id, "cli-1");
    // With the checkout proven gone there is nothing to retry, so the live record is dropped.
    EXPECT_FALSE(state->sessions.lock()->contains(id));
    // Collects the progress events in the order they were sent; the steps must rise and finish at
    // 100.
    std::vector<int> percents;
    for (auto const& e : shell->events("session-close-progress-" + id)) percents.push_back(e.payload["percent"]);
    EXPECT_EQ(percents, (std::vector<int>{68, 74, 82, 100}));
}

// Automatic sweeps keep every checkout, and a live git checkout is never
// moved into the quarantine: the checkout stays and the result says why.
TEST_F(CleanupTest, ALiveCheckoutIsClosedButKept) {
    publish(id, wt);
    auto result = reconcile();
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->process_closed);
    EXPECT_TRUE(result->session_persisted);
    EXPECT_EQ(result->worktree_sweep, CloseSessionWorktreeSweep::KeptDebris);
    // rfind with position 0 tests for a prefix. The rest of the message is the reason why the
    // quarantine failed, which this test does not pin down.
    EXPECT_EQ(result->error->rfind("The exact source worktree was not safe to remove (KeptDebris); it was kept. "
                                   "Quarantine into the managed .trash area also failed: ",
                                   0),
              0u)
        << *result->error;
    EXPECT_TRUE(fs::exists(wt / "f.txt"));
    EXPECT_EQ(row(id)->status, "closed");
    EXPECT_TRUE(state->sessions.lock()->contains(id));  // kept for a retry

    // The retry does not close the row again and repeats every proof.
    auto closed_at = row(id)->closed_at;
    auto again = reconcile();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->worktree_sweep, CloseSessionWorktreeSweep::KeptDebris);
    // An equal closing time shows that the second run left the closed row as it was.
    EXPECT_EQ(row(id)->closed_at, closed_at);
}

TEST_F(CleanupTest, EveryUnprovenIdentityIsRefusedWithoutTouchingTheRow) {
    struct Case {
        char const* name;
        // The fixture is passed in because the table's lambdas capture nothing.
        std::function<void(CleanupTest&)> arrange;
        CloseSessionResult want;
    };
    // Each case breaks one proof. The first changes only the case of one letter, so branch names
    // must match exactly; the last reports Shared as the fate of the checkout, the others report
    // none.
    Case const cases[] = {
        {"expected branch differs", [](CleanupTest& t) { t.request.expected_branch = "featurE"; },
         CloseSessionResult::cleanup_failure(
             false, false, std::nullopt, "The persisted source identity does not exactly match this cleanup receipt.")},
        {"receipt not at clean-up", [](CleanupTest& t) { t.receipt("verifying", true); },
         CloseSessionResult::cleanup_failure(
             false, false, std::nullopt,
             "The active receipt is not at the exact verified cleanup boundary supplied by this command.")},
        {"integration unverified", [](CleanupTest& t) { t.receipt("cleanup", false); },
         CloseSessionResult::cleanup_failure(
             false, false, std::nullopt,
             "The active receipt is not at the exact verified cleanup boundary supplied by this command.")},
        {"still starting", [](CleanupTest& t) { t.sql("UPDATE sessions SET status = 'starting'"); },
         CloseSessionResult::cleanup_failure(
             false, false, std::nullopt,
             "The source session is still starting; cleanup cannot prove process absence.")},
        {"live identity differs", [](CleanupTest& t) { t.state->sessions.lock()->at(t.id).base_tree_sha = "other"; },
         CloseSessionResult::cleanup_failure(
             false, false, std::nullopt,
             "The live source session identity differs from the exact durable cleanup receipt.")},
        {"another open owner",
         [](CleanupTest& t) {
             SessionInfo other;
             other.id = "other";
             other.status = SessionStatus::Idle;
             // The added "/." names the same directory in other words, so the owner is found only
             // if paths are compared by meaning and not as text.
             other.worktree_path = t.wt.string() + "/.";
             t.remember(other);
         },
         CloseSessionResult::cleanup_failure(
             false, false, CloseSessionWorktreeSweep::Shared,
             "Another open session owns the exact source worktree; it was kept intact.")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before arrange, as it undoes what the previous case did to the row, record,
        // receipt and request.
        reset();
        c.arrange(*this);
        auto result = reconcile();
        // A refusal is still a successful return; the reason is inside the result, not in the
        // expected's error.
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result, c.want);
        EXPECT_TRUE(fs::exists(wt));
        // Compared with "closed" and not with "connected", because one case sets the status to
        // starting.
        EXPECT_NE(row(id)->status, "closed");
        // reset does not remove this extra live record, which would make later cases fail as
        // shared.
        state->sessions.lock()->erase("other");
    }
}

TEST_F(CleanupTest, AProcessThatCannotBeProvenGoneKeepsTheRowOpen) {
    auto script = publish(id, wt);
    // With keep_record set the process cannot be proven absent, and without that proof neither the
    // row nor the checkout may be touched.
    script->keep_record = true;
    auto result = reconcile();
    ASSERT_TRUE(result) << result.error();
    EXPECT_FALSE(result->process_closed);
    EXPECT_FALSE(result->session_persisted);
    EXPECT_EQ(result->error->rfind("The source agent or integrated terminal process group is not proven absent: ", 0),
              0u)
        << *result->error;
    EXPECT_EQ(row(id)->status, "connected");
    EXPECT_TRUE(fs::exists(wt));
    EXPECT_TRUE(state->sessions.lock()->contains(id));
}

TEST_F(CleanupTest, TheWorktreeStepProvesExactAbsence) {
    // Already gone and unregistered: nothing to do.
    repo->git({"worktree", "remove", wt.string()});
    auto gone = reconcile_cleanup_worktree(project(), wt, "feature", tip, "main");
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(gone->sweep, CloseSessionWorktreeSweep::Removed);
    EXPECT_FALSE(gone->note);

    // The branch checked out somewhere else refuses before anything is touched.
    fs::path const elsewhere = dir / "elsewhere";
    // The branch is now checked out away from the expected path, so the missing directory at wt
    // alone proves nothing.
    repo->git({"worktree", "add", "-q", elsewhere.string(), "feature"});
    auto elsewhere_refused = reconcile_cleanup_worktree(project(), wt, "feature", tip, "main");
    ASSERT_FALSE(elsewhere_refused);
    EXPECT_EQ(elsewhere_refused.error(), "The expected source branch is checked out at a different worktree path.");
    // Frees the branch again, so the next call gets past that check and reaches the proof of the
    // commit.
    repo->git({"worktree", "remove", elsewhere.string()});

    // A source tip no longer in the base branch fails the re-proof.
    repo->git({"reset", "-q", "--hard", "HEAD~1"});
    auto unproven = reconcile_cleanup_worktree(project(), wt, "feature", tip, "main");
    ASSERT_FALSE(unproven);
    EXPECT_EQ(unproven.error(), "The exact source commit is not positively proven in the expected base branch.");
}

// The checkout deleted by hand while git still registers it: the clean-up
// prunes only registrations under the managed roots, so the user's own
// checkout on a drive that is away keeps its registration and staged work.
TEST_F(CleanupTest, TheWorktreeStepNeverPrunesTheUsersCheckoutWhoseDriveIsAway) {
    fs::path const users = dir / "drive" / "mine";
    fs::create_directories(users.parent_path());
    repo->git({"worktree", "add", "-q", "-b", "mine", users.string()});
    test::write_text(users / "staged.txt", "staged\n");
    test::GitRepo(users, false).git({"add", "staged.txt"});
    // The path disappears without git being told, as with an unplugged drive, so the registration
    // stays but looks stale.
    fs::rename(dir / "drive", dir / "away");
    // Leaves a second stale registration, the one the clean-up is meant to remove.
    fs::remove_all(wt);

    auto kept = reconcile_cleanup_worktree(project(), wt, "feature", tip, "main");
    // Git's prune covers every stale entry of the repository, so one entry outside the managed
    // roots makes the step fail instead of pruning.
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "The worktree path is gone, but its stale Git registration could not be pruned: skipped "
                            "prune: " + users.string() + " is registered outside the managed roots");
    fs::rename(dir / "away", dir / "drive");
    EXPECT_NE(repo->git({"worktree", "list", "--porcelain"}).find("worktree " + users.string()), std::string::npos);
    // The staged state lives in the registration's own index, so a prune would have lost it even
    // though the file itself survived.
    EXPECT_EQ(test::GitRepo(users, false).git({"status", "--porcelain"}), "A  staged.txt");

    // With the drive back the stale registration goes and the step proves it.
    auto removed = reconcile_cleanup_worktree(project(), wt, "feature", tip, "main");
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->sweep, CloseSessionWorktreeSweep::Removed);
}

TEST_F(CleanupTest, ADirtyCheckoutIsKeptWithItsOutcome) {
    // An untracked file is enough to make the checkout dirty.
    test::write_text(wt / "wip.txt", "wip");
    auto kept = reconcile_cleanup_worktree(project(), wt, "feature", tip, "main");
    // Keeping the checkout counts as an outcome and not as an error, so the caller can still
    // report the session as closed.
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->sweep, CloseSessionWorktreeSweep::KeptDirty);
    EXPECT_TRUE(fs::exists(wt / "wip.txt"));

    auto result = reconcile();
    ASSERT_TRUE(result) << result.error();
    // A dirty checkout gets no quarantine attempt: the message ends after "it was kept.", unlike
    // the one for KeptDebris.
    EXPECT_EQ(*result,
              (CloseSessionResult{true, true, CloseSessionWorktreeSweep::KeptDirty,
                                  "The exact source worktree was not safe to remove (KeptDirty); it was kept."}));
    EXPECT_EQ(row(id)->status, "closed");
    // As long as the checkout remains, the live record stays too, although the row is already
    // closed.
    EXPECT_TRUE(state->sessions.lock()->contains(id));
}

}  // namespace
}  // namespace ravel::session::close_test
