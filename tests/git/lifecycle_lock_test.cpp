#include "git/lifecycle_lock.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>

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

}  // namespace
}  // namespace ravel::git
