// A temporary directory is made exclusively, held by its descriptor from its
// making on, and removed only while the one it made stands at its name: a
// link put at its name is never followed, by a write or by the removal.
#include "core/temp_directory.h"

#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/scoped_env.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(fs::path const& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

TEST(TempDirectory, IsMadeWithTheExactModeAndGoesWithWhatItHolds) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    fs::path made;
    {
        mode_t const old = ::umask(077);
        auto temp = TempDirectory::create("ravel-test-", 0750);
        ::umask(old);
        ASSERT_TRUE(temp) << temp.error().message();
        made = temp->path();
        EXPECT_EQ(made.parent_path(), dir / "tmp");
        EXPECT_TRUE(made.filename().string().starts_with("ravel-test-"));
        EXPECT_EQ(mode_of(made), 0750u);
        ASSERT_TRUE(temp->dir().write_new_file("inside", "x"));
        ASSERT_TRUE(temp->dir().folder("sub", Missing::Create));
        EXPECT_EQ(test::read_text(made / "inside"), "x");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
}

// The directory's name taken by a link to a folder of the user's: what its
// owner writes still goes into the directory it made, wherever that now
// stands, and the removal takes nothing the link leads to, nor the link.
TEST(TempDirectory, ALinkAtItsNameIsNeverFollowed) {
    test::TempDir dir;
    test::ScopedEnv env;
    env.set("TMPDIR", (dir / "tmp").string());
    fs::create_directories(dir / "tmp");
    test::UsersFolder const users(dir / "users");
    fs::path const link = dir / "tmp" / "users-link";
    fs::create_directory_symlink(users.path(), link);
    fs::path made;
    {
        auto temp = TempDirectory::create("ravel-test-", 0700);
        ASSERT_TRUE(temp);
        made = temp->path();
        ASSERT_EQ(::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
        ASSERT_TRUE(temp->dir().write_new_file("inside", "x"));
        EXPECT_EQ(test::read_text(link / "inside"), "x");  // the directory made, now at the link's name
    }
    EXPECT_TRUE(users.untouched());
    EXPECT_TRUE(fs::is_symlink(made));
}

}  // namespace
}  // namespace ravel
