#include "git/lifecycle_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/file_strangers.h"
#include "support/homeless_user.h"
#include "support/other_owner.h"
#include "support/scoped_env.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

mode_t dir_mode(std::filesystem::path const& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// The lock's directory also holds the user's hook scripts and logs: it is
// created private, and an existing one is left as it is.
TEST(WorktreeProcessLock, CreatesItsDirectoryPrivate) {
    test::TempDir dir;
    std::optional<std::string> saved_home, saved_root;
    if (char const* h = std::getenv("HOME")) saved_home = h;
    if (char const* r = std::getenv("RAVELTHORN_HOME")) saved_root = r;
    ::setenv("HOME", dir.path().c_str(), 1);
    ::unsetenv("RAVELTHORN_HOME");
    {
        auto lock = acquire_worktree_process_lock();
        ASSERT_TRUE(lock) << lock.error().message();
        EXPECT_EQ(dir_mode(dir / ".ravelthorn"), 0700u);
    }
    std::filesystem::permissions(dir / ".ravelthorn", std::filesystem::perms(0750));
    EXPECT_TRUE(acquire_worktree_process_lock());
    EXPECT_EQ(dir_mode(dir / ".ravelthorn"), 0750u);
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    if (saved_root) ::setenv("RAVELTHORN_HOME", saved_root->c_str(), 1);
}

// The home's ".ravelthorn" is the application's own folder: a link there to
// a folder of the user's is refused as it stands, and nothing is made where
// it leads.
TEST(WorktreeProcessLock, ALinkAtTheHomesFolderIsRefused) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("HOME", dir.path().string()).unset("RAVELTHORN_HOME");
    std::filesystem::create_directories(dir / "users");
    std::filesystem::create_directory_symlink(dir / "users", dir / ".ravelthorn");
    auto lock = acquire_worktree_process_lock();
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().text(), (dir / ".ravelthorn").string() + " is a symbolic link");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "users"));
}

// The lock file is one of the application's own: what stands at its name
// and is none (a link to a file of the user's, a pipe, a folder, another
// user's file) is left exactly as it stands, neither locked nor waited on,
// and the lock refused by what it is. A lock file with another name too is
// only locked, as it is, and never written.
TEST(WorktreeProcessLock, AStrangerAtTheLockFilesNameIsLeftAndRefused) {
    for (auto const& stranger : test::kFileStrangers) {
        SCOPED_TRACE(stranger.name);
        test::TempDir dir;
        test::ScopedEnv env;
        env.set("RAVELTHORN_HOME", (dir / "rh").string());
        std::filesystem::create_directories(dir / "rh");
        test::write_text(dir / "users.txt", test::kStrangersText);
        ::chmod((dir / "users.txt").c_str(), 0644);
        auto const at = dir / "rh" / "worktree-lifecycle.lock";
        if (!stranger.plant(at, dir / "users.txt")) continue;  // not here
        struct stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
        std::string const want = std::string(stranger.why) == "is not a regular file"
                                     ? std::string("worktree lifecycle lock is not a regular file")
                                     : at.string() + " " + stranger.why;
        if (test::is_second_name(stranger)) {
            {
                auto lock = acquire_worktree_process_lock();
                ASSERT_TRUE(lock) << lock.error().text();
                auto tried = try_acquire_worktree_process_lock();
                ASSERT_TRUE(tried) << tried.error().text();
                EXPECT_FALSE(*tried) << "the lock was taken twice";
            }
            EXPECT_TRUE(test::is_planted_entry(planted, at));
            EXPECT_EQ(test::read_text(dir / "users.txt"), test::kStrangersText);
            EXPECT_EQ(dir_mode(dir / "users.txt"), 0644u);
            continue;
        }
        auto lock = acquire_worktree_process_lock();
        ASSERT_FALSE(lock);
        EXPECT_EQ(lock.error().text(), want);
        auto tried = try_acquire_worktree_process_lock();
        ASSERT_FALSE(tried);
        EXPECT_EQ(tried.error().text(), want);
        EXPECT_TRUE(test::is_planted_entry(planted, at));
        EXPECT_EQ(test::read_text(dir / "users.txt"), test::kStrangersText);
        EXPECT_EQ(dir_mode(dir / "users.txt"), 0644u);
    }
}

// A user the system knows no home of keeps the worktrees and their lock in
// the user's private temporary folder, not at the fixed name a neighbour can
// take in the shared temporary folder; a neighbour's link at the private
// folder's name leaves the lock refused, with nothing made where it leads.
TEST(WorktreeProcessLock, WithNoHomeKnownTheWorktreesLieInTheUsersPrivateTemporaryFolder) {
    auto const uid = test::homeless_uid();
    if (!uid) GTEST_SKIP() << "needs a process that may become another user";
    test::TempDir dir;
    auto const tmp = dir / "tmp";
    std::filesystem::create_directories(tmp);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(tmp.c_str(), 01777);
    test::UsersFolder const users(dir / "users");
    ASSERT_EQ(::lchown(users.path().c_str(), *uid, *uid), 0);
    ASSERT_EQ(::lchown((users.path() / "notes.txt").c_str(), *uid, *uid), 0);
    std::filesystem::create_directory_symlink(users.path(), tmp / ".ravelthorn");
    ASSERT_EQ(::lchown((tmp / ".ravelthorn").c_str(), test::kOtherOwner, test::kOtherOwner), 0);
    auto const private_folder = tmp / ("ravelthorn-" + std::to_string(*uid));

    auto const lock = [&] {
        if (default_worktrees_root() != private_folder / ".ravelthorn" / "worktrees") return 2;
        if (worktree_lifecycle_lock_path() != private_folder / ".ravelthorn" / "worktree-lifecycle.lock") return 3;
        return acquire_worktree_process_lock() ? 0 : 1;
    };
    EXPECT_EQ(test::run_homeless(*uid, tmp, lock), 0);
    EXPECT_TRUE(users.untouched());
    struct stat st {};
    ASSERT_EQ(::lstat((private_folder / ".ravelthorn" / "worktree-lifecycle.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, *uid);

    std::filesystem::remove_all(private_folder);
    std::filesystem::create_directory_symlink(users.path(), private_folder);
    ASSERT_EQ(::lchown(private_folder.c_str(), test::kOtherOwner, test::kOtherOwner), 0);
    EXPECT_EQ(test::run_homeless(*uid, tmp, lock), 1);
    EXPECT_TRUE(users.untouched());
}

}  // namespace
}  // namespace ravel::git
