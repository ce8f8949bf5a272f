/*
 * Checks which stored sessions a deletion refuses, skips or removes, and which checkouts and
 * branches go with them. Tests write rows through stored, mostly beside real git checkouts, then
 * call the inner deletion functions and compare the returned counters with what is left in the
 * table, on disk and in git. A branch is considered only after its checkout is out of the way, so
 * several expectations depend on each other. The state in memory matters as well as the rows: a
 * live session blocks deletion even if its row says closed.
 */
#include "session/delete_sessions.h"

#include "close_fixture.h"

namespace ravel::session::close_test {
namespace {

struct DeleteSessionsTest : CloseFixture {
    // The isolation follows from wt: a row given a checkout path becomes a worktree session, one
    // without becomes a shared session.
    void stored(std::string const& id, std::string const& status, std::optional<fs::path> wt = std::nullopt,
                std::optional<std::string> branch = std::nullopt) {
        PersistedSession row;
        row.id = id;
        row.project_path = project().string();
        row.status = status;
        row.isolation = wt ? "worktree" : "shared";
        if (wt) row.worktree_path = wt->string();
        row.branch = branch;
        store(row);
    }
    bool branch_exists(std::string const& branch) {
        // The full refs/heads/ prefix keeps a tag or remote branch of the same name from counting.
        // With --verify --quiet a missing ref is just a nonzero exit code.
        return repo->try_git({"rev-parse", "--verify", "--quiet", "refs/heads/" + branch}).code == 0;
    }
    std::expected<BulkSessionDeleteResult, std::string> delete_many(std::vector<std::string> const& ids) {
        return delete_persisted_sessions_inner(pool, *state, ids);
    }
};

TEST_F(DeleteSessionsTest, ASingleDeletionRefusesOnlySessionsStoredAsOpen) {
    for (auto status : {"idle", "connected", "starting"}) {
        SCOPED_TRACE(status);
        stored("s", status);
        auto refused = delete_persisted_session_inner(*state, "s");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "Cannot delete live session s; close it first");
    }
    // An errored session does not count as open, so it can be deleted without being closed first.
    stored("s", "errored");
    EXPECT_TRUE(delete_persisted_session_inner(*state, "s"));
    EXPECT_FALSE(row("s"));
    // An id without a row is a success, so repeating a deletion does no harm.
    EXPECT_TRUE(delete_persisted_session_inner(*state, "never-stored"));
}

TEST_F(DeleteSessionsTest, AnEmptyRequestAnswersZeroesAtOnce) {
    auto result = delete_many({});
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, BulkSessionDeleteResult{});
}

TEST_F(DeleteSessionsTest, DeletedSessionsReclaimWhatOnlyTheyUsed) {
    fs::path const merged = checkout("merged");  // clean, merged into main (no commits of its own)
    fs::path const dirty = checkout("dirty");    // uncommitted work
    fs::path const shared = checkout("shared");  // also recorded by a session that stays
    fs::path const ahead = checkout("ahead");    // commits not in main
    // One untracked file is enough to keep this checkout. Its branch has no commits of its own, so
    // it survives only because the checkout does.
    test::write_text(dirty / "wip.txt", "wip");
    test::GitRepo ahead_repo(ahead, false);
    ahead_repo.write("x.txt", "x");
    ahead_repo.commit_all("ahead");

    stored("a", "closed", merged, "merged");
    stored("b", "closed", merged, "merged");  // the same checkout: one removal attempt
    stored("c", "closed", dirty, "dirty");
    stored("d", "closed", shared, "shared");
    stored("keeper", "closed", shared, "shared");
    stored("e", "errored", ahead, "ahead");
    stored("open", "idle");
    stored("blank", "closed");
    // A branch of nothing but spaces must add to no branch counter, though its row is still
    // deleted.
    sql("UPDATE sessions SET branch = '   ' WHERE id = 'blank'");

    auto result = delete_many({"a", "b", "b", "c", "d", "e", "open", "open", "unknown", "blank"});
    ASSERT_TRUE(result) << result.error();
    // The six are a, b, c, d, e and blank; the repeated b counts once.
    EXPECT_EQ(result->deleted, 6u);
    EXPECT_EQ(result->skipped_open, 2u);
    EXPECT_EQ(result->worktrees_removed, 2u);  // merged and ahead
    EXPECT_EQ(result->worktrees_kept, 2u);     // dirty (refused) and shared
    EXPECT_EQ(result->branches_deleted, 1u);   // merged
    // The ahead checkout was clean and could go, but its branch holds a commit that main lacks, so
    // the branch stays and is named here. The dirty and shared branches are not listed, because
    // their checkouts were kept.
    EXPECT_EQ(result->branches_kept_unmerged, std::vector<std::string>{"ahead"});

    EXPECT_FALSE(fs::exists(merged));
    EXPECT_FALSE(branch_exists("merged"));
    EXPECT_TRUE(fs::exists(dirty / "wip.txt"));
    EXPECT_TRUE(branch_exists("dirty"));
    EXPECT_TRUE(fs::exists(shared));
    EXPECT_TRUE(branch_exists("shared"));
    EXPECT_FALSE(fs::exists(ahead));
    EXPECT_TRUE(branch_exists("ahead"));
    EXPECT_TRUE(row("open"));
    EXPECT_TRUE(row("keeper"));
    EXPECT_FALSE(row("a"));
}

TEST_F(DeleteSessionsTest, ACheckoutDeletedByHandStillHasItsBranchConsidered) {
    fs::path const gone = checkout("gone");
    fs::remove_all(gone);
    // Removing the directory leaves git's worktree record behind, and git refuses to delete a
    // branch it still believes is checked out. Pruning drops that record.
    repo->git({"worktree", "prune"});
    stored("g", "closed", gone, "gone");
    auto result = delete_many({"g"});
    ASSERT_TRUE(result) << result.error();
    // The two ones are the deleted row and the deleted branch. A checkout that was already gone
    // counts neither as removed nor as kept.
    EXPECT_EQ(*result, (BulkSessionDeleteResult{1, 0, 0, 0, 1, {}}));
    EXPECT_FALSE(branch_exists("gone"));
}

TEST_F(DeleteSessionsTest, ArtifactsOfALiveIsolatedSessionAreHeldBack) {
    fs::path const wt = checkout("live");
    stored("old", "closed", wt, "live");
    stored("current", "closed", wt, "live");
    std::vector<SessionCleanupTarget> targets = {{project().string(), wt.string(), "live"}};
    // No worktree_path is set on this row, so project and branch are what tie it to the target.
    std::vector<PersistedSession> remaining(1);
    remaining[0].id = "current";
    remaining[0].project_path = project().string();
    remaining[0].status = "idle";
    remaining[0].isolation = "worktree";
    remaining[0].branch = "live";
    auto [reclaimable, held] = partition_cleanup_targets_by_live_owner(targets, remaining);
    EXPECT_TRUE(reclaimable.empty());
    EXPECT_EQ(held, 1u);
    // Closing the same row is the only change, which shows that its status decided the hold.
    remaining[0].status = "closed";
    auto [free, none] = partition_cleanup_targets_by_live_owner(targets, remaining);
    EXPECT_EQ(free, targets);
    EXPECT_EQ(none, 0u);
}

TEST_F(DeleteSessionsTest, AnOrchestrationOwnedOrOpenLiveSessionIsNotDeleted) {
    stored("live-only", "closed");
    SessionInfo live;
    live.id = "live-only";
    // The stored row says closed, but the live entry with the same id wins, and the session is
    // counted as skipped.
    remember(live);
    auto result = delete_many({"live-only"});
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->deleted, 0u);
    EXPECT_EQ(result->skipped_open, 1u);
    EXPECT_TRUE(row("live-only"));
}

}  // namespace
}  // namespace ravel::session::close_test
