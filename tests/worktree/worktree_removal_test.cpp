/*
 * Takes one managed checkout through remove_worktree: refused while it holds untracked work, then
 * removed once the last argument is true, with the project's own files left intact. It then shows
 * that the same argument does not extend removal to a checkout outside the managed folders. The
 * environment is set before the checkout is made, because the managed root is derived from it.
 */
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "worktree/worktree_creation.h"
#include "worktree/worktree_removal.h"

namespace ravel::worktree {
namespace {

using test::GitRepo;
using test::TempDir;

TEST(WorktreeRemoval, RemovesManagedCheckoutsAndKeepsTheSharedTarget) {
    TempDir dir;
    ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
    ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
    GitRepo repo(dir / "project");
    repo.write(".gitignore", "node_modules/\n.env\n");
    repo.write("package.json", "{}\n");
    repo.write("package-lock.json", "{}\n");
    repo.commit_all("base");
    // Both entries are ignored, so the commit lacks them and the checkout gets them as symlinks. A
    // removal that followed those links would delete the project's own data, which the checks
    // after the removal rule out.
    std::filesystem::create_directories(repo.path() / "node_modules" / "dep");
    repo.write(".env", "SECRET=1");
    auto made = create_worktree(repo.path(), "s1", std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    std::filesystem::path checkout = made->path;
    EXPECT_TRUE(std::filesystem::is_symlink(checkout / "node_modules"));
    EXPECT_TRUE(std::filesystem::is_symlink(checkout / ".env"));

    test::write_text(checkout / "untracked.txt", "work");
    auto dirty = remove_worktree(repo.path(), checkout, false);
    ASSERT_FALSE(dirty);
    EXPECT_EQ(dirty.error().kind, git::GitErrorKind::DirtyTree);
    EXPECT_TRUE(std::filesystem::exists(checkout / "untracked.txt"));

    auto removed = remove_worktree(repo.path(), checkout, true);
    ASSERT_TRUE(removed) << removed.error().message << " " << removed.error().raw;
    // Fields without a value are written as null, not left out.
    EXPECT_EQ(json::write(*removed).dump(),
              R"({"message":"Removed the isolated workspace.","undo":null,"newSha":null,"branch":null})");
    EXPECT_FALSE(std::filesystem::exists(checkout));
    EXPECT_FALSE(std::filesystem::exists(checkout.parent_path()));  // the empty per-repository directory went too
    EXPECT_TRUE(std::filesystem::exists(repo.path() / "node_modules" / "dep"));
    EXPECT_EQ(test::read_text(repo.path() / ".env"), "SECRET=1");

    // A checkout outside the managed folders is never removed here.
    repo.git({"worktree", "add", "-q", "-b", "mine", (dir / "mine").string()});
    // Passing true rules out uncommitted work as the cause, so the refusal comes from the
    // location.
    auto refused = remove_worktree(repo.path(), dir / "mine", true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Couldn't remove the workspace.");
    EXPECT_TRUE(std::filesystem::exists(dir / "mine"));
    EXPECT_EQ(remove_worktree(dir / "data", checkout, true).error().kind, git::GitErrorKind::NotARepo);
    ::unsetenv("RAVELTHORN_HOME");
}

}  // namespace
}  // namespace ravel::worktree
