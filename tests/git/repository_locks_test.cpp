/*
 * Checks that callers who name one git repository by different paths share one in-process mutex,
 * and that the guard for worktree changes also holds a lock file under the home folder. The
 * fixture points RAVELTHORN_HOME into a temporary folder before the test body runs, so the lock
 * file lands there. Mutexes are compared by address and probed with try_lock, the file lock by a
 * second acquire.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "git/repository_locks.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

using test::GitRepo;
using test::TempDir;

struct LocksTest : ::testing::Test {
    TempDir dir;
    void SetUp() override { ::setenv("RAVELTHORN_HOME", (dir / "home").c_str(), 1); }
    void TearDown() override { ::unsetenv("RAVELTHORN_HOME"); }
};

TEST_F(LocksTest, OneMutexPerRepositoryWhateverTheEntryPath) {
    GitRepo repo(dir / "repo");
    repo.write("a", "a");
    repo.commit_all("one");
    repo.git({"worktree", "add", "-q", "-b", "wt", (dir / "linked").string()});
    std::filesystem::create_symlink(dir / "repo", dir / "link");
    GitRepo other(dir / "other");
    std::filesystem::create_directories(dir / "plain");

    HandoffMutex* main = &repo_write_lock(dir / "repo");
    EXPECT_EQ(&repo_write_lock(dir / "linked"), main);
    EXPECT_EQ(&repo_write_lock(dir / "link"), main);
    EXPECT_EQ(&repo_write_lock(dir / "repo" / ".git" / ".." ), main);
    EXPECT_NE(&repo_write_lock(dir / "other"), main);
    // Outside a repository the key is the folder's own canonical path; inside one it is the
    // canonical .git folder.
    EXPECT_EQ(repo_write_key(dir / "plain"), std::filesystem::canonical(dir / "plain").string());
    EXPECT_EQ(repo_write_key(dir / "repo"), std::filesystem::canonical(dir / "repo" / ".git").string());
    {
        // Taken through the linked worktree and probed through the main path. The probe runs on
        // the holding thread, so try_lock has to answer false even to the holder.
        auto guard = lock_repo_write(dir / "linked");
        EXPECT_FALSE(main->try_lock());
    }
    EXPECT_TRUE(main->try_lock());
}

TEST_F(LocksTest, GuardMovesAcrossThreadsAndReleasesMutexThenFile) {
    GitRepo repo(dir / "repo");
    auto guard = lock_repository_mutation(repo.path());
    ASSERT_TRUE(guard) << guard.error();
    auto lock_path = dir / "home" / "worktree-lifecycle.lock";
    EXPECT_TRUE(std::filesystem::is_regular_file(lock_path));
    // The file lock excludes a second holder inside this process too.
    EXPECT_FALSE(FileLock::try_acquire(lock_path, "x"));
    EXPECT_FALSE(repo_write_lock(repo.path()).try_lock());
    // Released on another thread than the one that took it.
    std::async(std::launch::async, [g = std::move(*guard)]() mutable { g = {}; }).get();
    // get() has waited for the task that emptied the guard, so both probes run after the release.
    EXPECT_TRUE(FileLock::try_acquire(lock_path, "x"));
    EXPECT_TRUE(repo_write_lock(repo.path()).try_lock());
}

TEST_F(LocksTest, LockPathThatIsNoRegularFileFails) {
    std::filesystem::create_directories(dir / "home" / "worktree-lifecycle.lock");
    auto guard = lock_repository_mutation(dir.path());
    ASSERT_FALSE(guard);
    EXPECT_TRUE(guard.error().starts_with("Could not lock worktree lifecycle: ")) << guard.error();
    // The folder has to go first, since mkfifo fails on a name that is taken.
    std::filesystem::remove(dir / "home" / "worktree-lifecycle.lock");
    ASSERT_EQ(::mkfifo((dir / "home" / "worktree-lifecycle.lock").c_str(), 0600), 0);
    // A FIFO opened read-write does not block; it is refused as no regular file.
    auto fifo = lock_repository_mutation(dir.path());
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "Could not lock worktree lifecycle: worktree lifecycle lock is not a regular file");
}

}  // namespace
}  // namespace ravel::git
