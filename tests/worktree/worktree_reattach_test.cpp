/*
 * Exercises reattach_worktree against a git repository in a temporary directory. The fixture
 * points the application's environment variables there, commits one file and creates a checkout
 * for the branch "session", so each test starts from a registered checkout recorded in made. One
 * test covers the calls that succeed, the other the refusals. State builds up within a test: the
 * branch "other" created midway through the refusals is used by the cases after it, so their order
 * matters.
 */
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "worktree/worktree_creation.h"
#include "worktree/worktree_reattach.h"

namespace ravel::worktree {
namespace {

using test::GitRepo;
using test::TempDir;

struct ReattachTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<GitRepo> repo;
    WorktreeInfo made;
    void SetUp() override {
        ::setenv("RAVELTHORN_HOME", (dir / "rh").c_str(), 1);
        ::setenv("RAVELTHORN_APP_DATA_DIR", (dir / "data").c_str(), 1);
        repo = std::make_unique<GitRepo>(dir / "project");
        repo->write("a.txt", "a\n");
        repo->commit_all("base");
        auto created = create_worktree(repo->path(), "session", std::nullopt);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with an
        // empty made.path.
        ASSERT_TRUE(created);
        made = *created;
    }
    void TearDown() override { ::unsetenv("RAVELTHORN_HOME"); }
};

TEST_F(ReattachTest, AcceptsTheOwnedCheckoutAndRecreatesADeletedOne) {
    // The spaces around the branch name are trimmed before it is compared with the checkout's
    // branch.
    auto same = reattach_worktree(repo->path(), made.path, " session ");
    ASSERT_TRUE(same) << same.error().message;
    EXPECT_EQ(same->branch, "session");

    // Deleting the folder directly leaves git's registration behind, so the next call must
    // recreate a checkout at a path git still lists.
    std::filesystem::remove_all(made.path);
    auto again = reattach_worktree(repo->path(), made.path, "session");
    ASSERT_TRUE(again) << again.error().message << " " << again.error().raw;
    EXPECT_EQ(again->head_sha, repo->git({"rev-parse", "session"}));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(made.path) / "a.txt"));
}

TEST_F(ReattachTest, Refusals) {
    GitRepo wt(made.path, false);
    // Detaching keeps the path, registration and commit but leaves no branch to match, which is
    // why the raw text reports branch=None.
    wt.git({"checkout", "-q", "--detach"});
    auto detached = reattach_worktree(repo->path(), made.path, "session");
    ASSERT_FALSE(detached);
    EXPECT_EQ(detached.error().kind, git::GitErrorKind::DirtyTree);
    EXPECT_TRUE(detached.error().raw.ends_with("locked=false head=Some(\"" + repo->git({"rev-parse", "HEAD"}) +
                                               "\") branch=None expectedBranch=session"))
        << detached.error().raw;

    EXPECT_EQ(reattach_worktree(repo->path(), made.path, "  ").error().message, "No branch to reattach.");
    EXPECT_EQ(reattach_worktree(dir / "data", made.path, "x").error().kind, git::GitErrorKind::NotARepo);
    auto gone = reattach_worktree(repo->path(), dir / "rh" / "worktrees" / "x" / "y", "deleted-branch");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, git::GitErrorKind::BranchNotFound);

    // A stored path outside the managed folders is never created.
    repo->git({"branch", "other"});
    // The branch exists by now, so only the location can cause these refusals: one path lies
    // beside the project, the other inside it.
    for (auto outside : {dir / "elsewhere" / "wt", repo->path() / "inside"}) {
        auto refused = reattach_worktree(repo->path(), outside, "other");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message, "Couldn't reattach the isolated workspace.");
        EXPECT_FALSE(std::filesystem::exists(outside));
    }
    // Something unrelated at the path is kept.
    auto occupied = dir / "rh" / "worktrees" / "occupied";
    test::write_text(occupied / "keep.txt", "x");
    auto kept = reattach_worktree(repo->path(), occupied, "other");
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().kind, git::GitErrorKind::DirtyTree);
    EXPECT_EQ(test::read_text(occupied / "keep.txt"), "x");

    // The user's own linked checkout on that branch is never taken over.
    auto own = dir / "own-checkout";
    repo->git({"worktree", "add", "-q", own.string(), "other"});
    test::write_text(repo->path() / ".env", "SECRET=1\n");
    auto foreign = reattach_worktree(repo->path(), own, "other");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message, "Couldn't reattach the isolated workspace.");
    // symlink_status does not follow links, so even a dangling .env link would be noticed here.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(own / ".env")));
}

}  // namespace
}  // namespace ravel::worktree
