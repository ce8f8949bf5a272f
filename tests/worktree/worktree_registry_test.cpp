// The prune of stale registrations decides from git's registry: beside the
// user's own checkout whose folder is away (a drive not mounted just then)
// it prunes nothing, and where git gave no answer for the registry it
// prunes nothing either, saying which run gave none.
#include "worktree/worktree_registry.h"

#include <gtest/gtest.h>

#include "support/failing_git.h"
#include "worktree_fixture.h"

namespace ravel::test {
namespace {

struct PruneTest : WorktreeFixture {};

TEST_F(PruneTest, PrunesOnlyFromARegistryGitAnsweredAndNeverTheUsersCheckout) {
    // A managed checkout whose folder is gone, and the user's own checkout
    // with staged work on a drive that is away.
    auto const managed = checkout("s1");
    std::filesystem::remove_all(managed);
    auto const users = dir / "drive" / "mine";
    std::filesystem::create_directories(users.parent_path());
    git_in(project(), {"worktree", "add", "-q", "-b", "mine", users.string()});
    write_text(users / "staged.txt", "staged\n");
    git_in(users, {"add", "staged.txt"});
    std::filesystem::rename(dir / "drive", dir / "away");
    std::string const before = git_in(project(), {"worktree", "list", "--porcelain"});

    {
        FailingGit failing(dir / "failing");
        for (GitFailure how : {GitFailure::Killed, GitFailure::Cut, GitFailure::OutOfMemory, GitFailure::CannotLoad}) {
            SCOPED_TRACE(failure_name(how));
            failing.fail("worktree list", how);
            auto pruned = worktree::prune_managed_registrations(project());
            ASSERT_FALSE(pruned);
            ASSERT_TRUE(pruned.error().unread);
            EXPECT_TRUE(pruned.error().text.starts_with("skipped prune: git worktree list --porcelain gave no answer: "))
                << pruned.error().text;
            failing.clear();
            EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}), before);
        }
    }
    // git's answer: the user's registration outside the managed roots is
    // prunable, so nothing is pruned.
    auto skipped = worktree::prune_managed_registrations(project());
    ASSERT_FALSE(skipped);
    EXPECT_FALSE(skipped.error().unread);
    EXPECT_EQ(skipped.error().text, "skipped prune: " + users.string() + " is registered outside the managed roots");
    EXPECT_EQ(git_in(project(), {"worktree", "list", "--porcelain"}), before);

    // With the drive back only the managed registration goes.
    std::filesystem::rename(dir / "away", dir / "drive");
    ASSERT_TRUE(worktree::prune_managed_registrations(project()));
    std::string const after = git_in(project(), {"worktree", "list", "--porcelain"});
    EXPECT_EQ(after.find(managed.string()), std::string::npos) << after;
    EXPECT_NE(after.find(users.string()), std::string::npos) << after;
    EXPECT_EQ(git_in(users, {"status", "--porcelain"}), "A  staged.txt");
}

}  // namespace
}  // namespace ravel::test
