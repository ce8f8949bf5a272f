// The registry read: no checkouts only where git says there is no
// repository (or the folder is not there); any other end of the run is no
// answer, never an empty registry.
#include "git/worktree_records.h"

#include <gtest/gtest.h>

#include "support/failing_git.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::FailingGit;
using test::GitFailure;

TEST(WorktreeRecords, NoCheckoutsOnlyWhereGitSaysThereIsNoRepository) {
    test::TempDir dir;
    test::GitRepo repo(dir / "r");
    repo.write("a.txt", "a\n");
    repo.commit_all("one");
    repo.git({"worktree", "add", "-q", "-b", "side", (dir / "side").string()});
    std::filesystem::create_directories(dir / "plain");

    auto records = read_worktree_records(repo.path());
    ASSERT_TRUE(records) << records.error().message();
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[1].branch, "side");
    for (auto const& none : {dir / "plain", dir / "missing"}) {
        auto empty = read_worktree_records(none);
        ASSERT_TRUE(empty) << empty.error().message();
        EXPECT_TRUE(empty->empty());
    }

    FailingGit failing(dir / "failing");
    for (GitFailure how : {GitFailure::Killed, GitFailure::Cut, GitFailure::OutOfMemory, GitFailure::CannotLoad}) {
        SCOPED_TRACE(test::failure_name(how));
        for (auto const& where : {repo.path(), dir / "plain"}) {
            failing.fail("worktree list", how);
            auto failed = read_worktree_records(where);
            ASSERT_FALSE(failed);
            EXPECT_TRUE(failed.error().message().starts_with("git worktree list --porcelain gave no answer: "))
                << failed.error().message();
            failing.fail("worktree list", how);
            EXPECT_FALSE(read_branch_worktree_map(where));
        }
    }
}

}  // namespace
}  // namespace ravel::git
