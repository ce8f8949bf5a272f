// The undo of a failed start: a checkout is removed only when no stored
// session records it, and a minted branch only while nothing can depend on it.
#include <gtest/gtest.h>

#include "json/json.h"
#include "session/start_rollback.h"
#include "start_fixture.h"
#include "storage/session_store.h"
#include "worktree/worktree_creation.h"

namespace ravel::test {
namespace {

struct StartRollbackTest : SessionStartFixture {
    /// A fresh managed checkout on a new zq/ branch, as a start creates it.
    worktree::WorktreeInfo checkout(std::string const& branch) {
        auto info = worktree::create_worktree(repo->path(), branch, std::nullopt);
        EXPECT_TRUE(info) << (info ? "" : info.error().message);
        return info.value_or(worktree::WorktreeInfo{});
    }
    void remove_checkout(worktree::WorktreeInfo const& info) {
        repo->git({"worktree", "remove", "--force", info.path});
    }
    bool cleanup(std::optional<std::string> path) {
        return session::cleanup_failed_session_worktree(std::nullopt, *state, repo->path(), std::move(path));
    }
    session::MintedBranchReceipt receipt(worktree::WorktreeInfo const& info) {
        return *session::failed_start_minted_branch_receipt(false, info.branch, info.head_sha);
    }
};

TEST_F(StartRollbackTest, ACheckoutCountsAsRemovedOnlyWhenItsDirectoryAndRegistrationAreGone) {
    EXPECT_TRUE(cleanup(std::nullopt));  // a shared start: nothing to remove

    // Recorded by a stored session: never touched.
    auto owned = checkout("zq/aaaaaaaa-owned");
    ASSERT_TRUE(insert_session(*state->db, NewSession{"owner", "n", repo->path().string(), "closed", "t"}));
    ASSERT_TRUE(set_session_worktree(*state->db, "owner", "worktree", owned.path, owned.branch));
    EXPECT_FALSE(cleanup(owned.path));
    EXPECT_TRUE(std::filesystem::exists(owned.path));

    // Unrecorded: the automatic sweep decides, and what it keeps is reported.
    auto fresh = checkout("zq/bbbbbbbb-fresh");
    bool const removed = cleanup(fresh.path);
    EXPECT_EQ(removed, !std::filesystem::exists(fresh.path));

    // Deleted by hand but still registered: not proven absent.
    auto gone = checkout("zq/cccccccc-gone");
    std::filesystem::remove_all(gone.path);
    EXPECT_FALSE(cleanup(gone.path));
    // Once git no longer lists it either, it is.
    repo->git({"worktree", "prune"});
    EXPECT_TRUE(cleanup(gone.path));
}

TEST_F(StartRollbackTest, AMintedBranchIsDeletedOnlyWhileNothingCanDependOnIt) {
    // Integrated, unreferenced, checked out nowhere: deleted.
    auto plain = checkout("zq/dddddddd-plain");
    remove_checkout(plain);
    EXPECT_TRUE(session::cleanup_fresh_branch_after_failed_start(*state, repo->path(), receipt(plain)));
    EXPECT_FALSE(branch_exists("zq/dddddddd-plain"));
    // Already gone: counted as removed.
    EXPECT_TRUE(session::cleanup_fresh_branch_after_failed_start(*state, repo->path(), receipt(plain)));

    // Gained a commit since the start.
    auto moved = checkout("zq/eeeeeeee-moved");
    write_text(std::filesystem::path(moved.path) / "new.txt", "x");
    run_git_in(moved.path, {"add", "-A"});
    run_git_in(moved.path, {"commit", "-q", "-m", "more"});
    remove_checkout(moved);
    EXPECT_FALSE(session::cleanup_fresh_branch_after_failed_start(*state, repo->path(), receipt(moved)));
    EXPECT_TRUE(branch_exists("zq/eeeeeeee-moved"));

    // Still checked out.
    auto occupied = checkout("zq/ffffffff-occupied");
    EXPECT_FALSE(session::cleanup_fresh_branch_after_failed_start(*state, repo->path(), receipt(occupied)));
    EXPECT_TRUE(branch_exists("zq/ffffffff-occupied"));

    // Recorded by a stored session.
    auto recorded = checkout("zq/11111111-recorded");
    remove_checkout(recorded);
    ASSERT_TRUE(insert_session(*state->db, NewSession{"hist", "n", repo->path().string(), "closed", "t"}));
    ASSERT_TRUE(set_session_worktree(*state->db, "hist", "worktree", recorded.path, recorded.branch));
    EXPECT_FALSE(session::cleanup_fresh_branch_after_failed_start(*state, repo->path(), receipt(recorded)));
    EXPECT_TRUE(branch_exists("zq/11111111-recorded"));

    // Not one of ours, or without its commit.
    repo->git({"branch", "mine"});
    EXPECT_FALSE(session::cleanup_fresh_branch_after_failed_start(
        *state, repo->path(), {"mine", repo->git({"rev-parse", "HEAD"})}));
    EXPECT_FALSE(session::cleanup_fresh_branch_after_failed_start(*state, repo->path(), {"zq/22222222-x", " "}));
    EXPECT_TRUE(branch_exists("mine"));
}

TEST_F(StartRollbackTest, TheProvisionalRollbackClearsTheLiveRecordsEvenWhenTheDatabaseRefuses) {
    state->sessions.lock()->insert_or_assign("s", SessionInfo{.id = "s"});
    state->session_modes.lock()->insert_or_assign("s", agents::SessionMode::Plan);
    state->cli_session_ids.lock()->insert_or_assign("s", "cli");
    ASSERT_TRUE(insert_session(*state->db, NewSession{"s", "n", "/p", "starting", "t"}));
    // A recovery rollback without its source's snapshot is refused.
    auto undone = session::rollback_provisional_session_start(*state, "s", std::string("src"), std::nullopt);
    ASSERT_FALSE(undone);
    EXPECT_EQ(undone.error(), "Database error: Recovery rollback for source src is missing its lifecycle snapshot");
    EXPECT_FALSE(live("s"));
    EXPECT_FALSE(state->session_modes.lock()->contains("s"));
    EXPECT_FALSE(state->cli_session_ids.lock()->contains("s"));

    EXPECT_TRUE(session::rollback_provisional_session_start(*state, "s", std::nullopt, std::nullopt));
    EXPECT_TRUE(rows("SELECT id FROM sessions WHERE id = 's'").empty());
}

TEST_F(StartRollbackTest, TheIncompleteRollbackReportNamesWhatWasLeft) {
    EXPECT_EQ(session::incomplete_low_disk_rollback_error("sid", std::string("/wt"), std::nullopt, true, false, true),
              R"(sessionStartRollbackIncomplete:{"code":"sessionStartRollbackIncomplete","message":"The session )"
              R"(could not start and its exact provisional workspace could not be fully rolled back. It was )"
              R"(preserved for review; retry only after resolving it.","sessionId":"sid","worktreePath":"/wt",)"
              R"("branch":null,"durableRollbackComplete":true,"worktreeRemoved":false,"branchRemoved":true})");
    EXPECT_FALSE(session::failed_start_minted_branch_receipt(true, std::string("zq/x"), std::string("abc")));
    EXPECT_EQ(session::failed_start_minted_branch_receipt(false, std::nullopt, std::nullopt),
              (session::MintedBranchReceipt{"", ""}));
}

}  // namespace
}  // namespace ravel::test
