/*
 * Covers what may happen to the checkout and branch a closed isolated session leaves behind:
 * finalizing after integration, discarding the branch, or discarding uncommitted work. Callers
 * pass the commit tips they last saw, and the functions under test refuse if a branch, checkout or
 * target no longer matches. SetUp builds one valid starting state, and each test changes one
 * condition, compares the exact refusal text, and checks that refs and files are untouched. Loops
 * over cases must restore that starting state themselves.
 */
#include "close_fixture.h"
#include "session/finalize_checkout.h"
#include "session/preserved_checkout.h"

namespace ravel::session::close_test {
namespace {

// A closed isolated session whose branch "feature" carries one commit of its
// own, and whose checkout is retained in the Merge Queue.
struct MergeQueueTest : CloseFixture {
    std::string const id = "closed-session";
    fs::path wt;
    // The tip of feature that tests pass as already reviewed. A test that commits again must
    // refresh it, or leave it stale on purpose.
    std::string source_tip;

    void SetUp() override {
        CloseFixture::SetUp();
        // Needs the repository from the base SetUp. The commit is made inside the checkout, so it
        // moves feature and leaves main where it was.
        wt = checkout("feature");
        test::GitRepo in_checkout(wt, false);
        in_checkout.write("feature.txt", "work\n");
        source_tip = in_checkout.commit_all("feature work");
        store_session(id, "closed", wt);
    }

    // The branch is always "feature", so a second id stored with the same path becomes another
    // owner of the same checkout. Tests also store the same id again to change or restore its
    // status.
    void store_session(std::string const& session_id, std::string const& status, fs::path const& checkout_path) {
        PersistedSession row;
        row.id = session_id;
        row.project_path = project().string();
        row.status = status;
        row.isolation = "worktree";
        row.worktree_path = checkout_path.string();
        row.branch = "feature";
        store(row);
    }

    std::string main_tip() { return repo->git({"rev-parse", "main"}); }
    std::string merge_feature() {
        // With --no-ff git makes a merge commit even where it could fast-forward, so main's new
        // tip contains the tip of feature but differs from it.
        repo->git({"merge", "-q", "--no-ff", "-m", "merge feature", "feature"});
        return main_tip();
    }
    std::optional<std::string> branch_tip(std::string const& branch) {
        auto r = repo->try_git({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch});
        if (r.code != 0) return std::nullopt;
        // Drops git's trailing newline, so the result can be compared directly with source_tip.
        if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
        return r.out;
    }

    // Fixes the session id, leaving the branch and the tips as the values that tests vary.
    std::expected<FinalizeSessionWorktreeResult, std::string> finalize(std::string const& branch,
                                                                       std::string const& source,
                                                                       std::string const& target,
                                                                       std::string const& target_tip) {
        return finalize_session_worktree_integration_inner(pool, *state, id, branch, source, target, target_tip);
    }
};

TEST_F(MergeQueueTest, FinalizeReleasesOnlyAnExactlyIntegratedClosedCheckout) {
    std::string const target = merge_feature();
    // Automatic sweeps keep every checkout that still exists.
    auto kept = finalize("feature", source_tip, "main", target);
    // All names and tips match here, so it is the checkout's continued existence that holds the
    // release back.
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error(), "The checkout could not be verified for safe removal, so it remains in Merge Queue.");
    EXPECT_TRUE(fs::exists(wt));

    struct Case {
        char const* name;
        std::function<void(MergeQueueTest&)> arrange;
        std::string branch;
        std::string want;
    };
    // Each case breaks a single condition, and the message shows which check answered. Asking for
    // "Feature" when the row says "feature" proves that the branch comparison is case sensitive.
    Case const cases[] = {
        {"session not closed", [](MergeQueueTest& t) { t.store_session(t.id, "errored", t.wt); }, "feature",
         "The isolated session must be closed before its checkout is released."},
        {"branch differs in case", [](MergeQueueTest&) {}, "Feature",
         "The requested branch does not match the session's recorded branch."},
        {"checkout on another branch",
         [](MergeQueueTest& t) {
             // Detaching leaves HEAD on the same commit, so the refusal comes from the branch
             // check and not from a moved tip.
             test::GitRepo(t.wt, false).git({"checkout", "-q", "--detach"});
         },
         "feature", "The isolated checkout branch changed before cleanup."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto refused = finalize(c.branch, source_tip, "main", target);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.want);
        // Undoes both kinds of change, to the row and to the checked-out branch; otherwise the
        // next case would stop at the previous case's error.
        store_session(id, "closed", wt);
        test::GitRepo(wt, false).git({"checkout", "-q", "feature"});
    }
}

TEST_F(MergeQueueTest, FinalizeRefusesMovedOrUncontainedTips) {
    std::string const before = main_tip();
    std::string const target = merge_feature();
    // Main has moved from before to target through the merge, so passing the old tip stands for a
    // caller with an outdated view.
    auto moved_target = finalize("feature", source_tip, "main", before);
    ASSERT_FALSE(moved_target);
    EXPECT_EQ(moved_target.error(), "The integration target branch main changed before cleanup.");

    // This branch really is at the tip being passed, so the check for a moved target succeeds and
    // the missing merge is what gets reported.
    repo->git({"branch", "other", before});
    auto uncontained = finalize("feature", source_tip, "other", before);
    ASSERT_FALSE(uncontained);
    EXPECT_EQ(uncontained.error(),
              "The exact source tip " + source_tip + " is not contained in other at " + before + ".");

    test::GitRepo in_checkout(wt, false);
    in_checkout.write("more.txt", "more\n");
    // The reviewed tip is still contained in main, but feature has moved past it; finalizing now
    // would overlook the new commit.
    in_checkout.commit_all("after integration");
    auto moved_source = finalize("feature", source_tip, "main", target);
    ASSERT_FALSE(moved_source);
    EXPECT_EQ(moved_source.error(), "The retained source branch feature changed after integration.");
}

TEST_F(MergeQueueTest, FinalizeOfAGoneOrSharedCheckoutChangesNothing) {
    std::string const target = merge_feature();
    store_session("open-owner", "idle", wt);
    auto shared = finalize("feature", source_tip, "main", target);
    ASSERT_TRUE(shared) << shared.error();
    // Only the second flag is set: an open session also records this checkout, so the call
    // succeeds and leaves it in place.
    EXPECT_EQ(*shared, (FinalizeSessionWorktreeResult{false, true}));
    EXPECT_TRUE(fs::exists(wt));

    store_session("open-owner", "closed", wt);  // a closed session does not retain it
    // Only the directory is removed and git's worktree record is not pruned, yet finalizing still
    // succeeds, with both flags false.
    fs::remove_all(wt);
    auto gone = finalize("feature", source_tip, "main", target);
    ASSERT_TRUE(gone) << gone.error();
    EXPECT_EQ(*gone, (FinalizeSessionWorktreeResult{false, false}));
}

TEST_F(MergeQueueTest, DiscardingTheBranchRestoresItWhenTheCheckoutCannotGo) {
    std::string const head = main_tip();
    auto refused = discard_preserved_session_branch_inner(pool, *state, id, "feature", source_tip, head);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "The checkout could not be reclaimed, so the branch was restored.");
    // The branch must come back at exactly the reviewed commit, since that commit is not in main.
    EXPECT_EQ(branch_tip("feature"), source_tip);
    // The command symbolic-ref fails on a detached HEAD, so this also proves that the checkout is
    // attached to the branch again.
    EXPECT_EQ(test::GitRepo(wt, false).git({"symbolic-ref", "--short", "HEAD"}), "feature");
}

TEST_F(MergeQueueTest, DiscardingTheBranchOfAGoneCheckoutDeletesOnlyTheReviewedTip) {
    std::string const head = main_tip();
    fs::remove_all(wt);
    // The last two arguments are the reviewed source tip and the project's reviewed head. Here the
    // first is wrong and the second right; the next call swaps that, so each message belongs to
    // one argument.
    auto stale = discard_preserved_session_branch_inner(pool, *state, id, "feature", head, head);
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "The branch received new commits after the preview. Refresh and confirm again.");
    auto moved = discard_preserved_session_branch_inner(pool, *state, id, "feature", source_tip, source_tip);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "Current checkout changed after the preview. Refresh and confirm again.");
    EXPECT_EQ(branch_tip("feature"), source_tip);
    auto done = discard_preserved_session_branch_inner(pool, *state, id, "feature", source_tip, head);
    ASSERT_TRUE(done) << done.error();
    // Its commit was never merged, so this discard, unlike the bulk deletion of sessions, drops
    // unmerged work once both tips are confirmed.
    EXPECT_FALSE(branch_tip("feature"));
    EXPECT_EQ(row(id)->branch, "feature");  // the stored row is not rewritten
}

TEST_F(MergeQueueTest, DiscardRefusalsCommonToBothForms) {
    std::string const head = main_tip();
    struct Case {
        char const* name;
        std::function<void(MergeQueueTest&)> arrange;
        std::string want_branch;       ///< the branch discard's refusal
        std::string want_uncommitted;  ///< the uncommitted discard's refusal
    };
    // The two messages differ only where another owner exists: "not discarded" for the branch,
    // "not changed" for uncommitted work. The stored owner is errored rather than idle, which
    // shows that a session gives up its checkout only by being closed.
    Case const cases[] = {
        {"errored session", [](MergeQueueTest& t) { t.store_session(t.id, "errored", t.wt); },
         "Discard is available only for the exact closed session branch.",
         "Discard is available only for the exact closed session branch."},
        {"shared isolation", [](MergeQueueTest& t) { t.sql("UPDATE sessions SET isolation = 'shared'"); },
         "Discard is available only for the exact closed session branch.",
         "Discard is available only for the exact closed session branch."},
        {"open stored owner", [](MergeQueueTest& t) { t.store_session("owner", "errored", t.wt); },
         "Another session still owns this checkout, so it was not discarded.",
         "Another session still owns this checkout, so it was not changed."},
        {"open live owner",
         [](MergeQueueTest& t) {
             // The live entry has the id of the closed session itself, so even a session's own row
             // does not outweigh its live state.
             SessionInfo live;
             live.id = t.id;
             live.status = SessionStatus::Idle;
             live.worktree_path = t.wt.string();
             t.remember(live);
         },
         "Another session still owns this checkout, so it was not discarded.",
         "Another session still owns this checkout, so it was not changed."},
        {"checked out in the project",
         [](MergeQueueTest& t) {
             // Git does not check out one branch in two worktrees, so the retained checkout must
             // let go of feature before the project can take it.
             test::GitRepo(t.wt, false).git({"checkout", "-q", "--detach"});
             t.repo->git({"checkout", "-q", "feature"});
         },
         "Branch \"feature\" is checked out in Current checkout. Switch Current checkout to another branch before "
         "deleting it.",
         "Branch \"feature\" is checked out in Current checkout. Switch Current checkout to another branch before "
         "deleting it."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange(*this);
        auto branch = discard_preserved_session_branch_inner(pool, *state, id, "feature", source_tip, head);
        ASSERT_FALSE(branch);
        EXPECT_EQ(branch.error(), c.want_branch);
        // Runs on the same arranged state as the branch discard, which works only because a
        // refusal changes nothing.
        auto uncommitted = discard_preserved_session_uncommitted_inner(pool, *state, id, "feature", source_tip);
        ASSERT_FALSE(uncommitted);
        EXPECT_EQ(uncommitted.error(), c.want_uncommitted);
        EXPECT_EQ(branch_tip("feature"), source_tip);
        // Back to the reviewed state.
        repo->git({"checkout", "-q", "main"});
        // Possible only after the project has gone back to main, for the same reason of one branch
        // in one worktree.
        test::GitRepo(wt, false).git({"checkout", "-q", "feature"});
        // Drops the live owner that one case adds; without this the later cases would be refused
        // for ownership.
        state->sessions.lock()->clear();
        sql("DELETE FROM sessions WHERE id = 'owner'");
        // Restores the status and isolation that the first two cases change.
        store_session(id, "closed", wt);
    }
}

TEST_F(MergeQueueTest, DiscardingUncommittedWorkKeepsTheBranchAndIgnoredFiles) {
    test::GitRepo in_checkout(wt, false);
    in_checkout.write(".gitignore", "*.log\n");
    // Committed so that the ignore file is not itself uncommitted work. The commit moves feature,
    // so source_tip is read again below; the old value would be refused as stale.
    in_checkout.commit_all("ignore logs");
    source_tip = in_checkout.git({"rev-parse", "HEAD"});
    // The next three writes cover a changed tracked file, an untracked file and an ignored file,
    // which the discard has to treat differently.
    in_checkout.write("feature.txt", "changed\n");
    in_checkout.write("untracked.txt", "new\n");
    in_checkout.write("debug.log", "kept\n");

    auto branch = discard_preserved_session_branch_inner(pool, *state, id, "feature", source_tip, main_tip());
    // Uncommitted work blocks the branch discard, so it has to be cleared in a separate step
    // first.
    ASSERT_FALSE(branch);
    EXPECT_EQ(branch.error(),
              "The retained checkout has uncommitted files. Commit or inspect them before discarding the branch.");

    auto done = discard_preserved_session_uncommitted_inner(pool, *state, id, "feature", source_tip);
    ASSERT_TRUE(done) << done.error();
    // The tracked file returns to its committed content.
    EXPECT_EQ(test::read_text(wt / "feature.txt"), "work\n");
    EXPECT_FALSE(fs::exists(wt / "untracked.txt"));
    // Ignored files are left alone, so local logs or build output survive the discard.
    EXPECT_TRUE(fs::exists(wt / "debug.log"));
    EXPECT_EQ(branch_tip("feature"), source_tip);

    // HEAD stays on the reviewed commit but no longer on feature. The tip alone would match, so
    // the refusal shows that the branch is checked too.
    in_checkout.git({"checkout", "-q", "--detach"});
    auto moved = discard_preserved_session_uncommitted_inner(pool, *state, id, "feature", source_tip);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error(), "The retained checkout changed after the preview. Refresh and confirm again.");
}

}  // namespace
}  // namespace ravel::session::close_test
