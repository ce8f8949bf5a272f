// A temporary directory is made exclusively, held by its descriptor from its
// making on, and removed only while the one it made stands at its name: a
// link put at its name is never followed, by a write or by the removal.
#include "core/temp_directory.h"

#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "core/temporary_files.h"
#include "support/homeless_user.h"
#include "support/other_owner.h"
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
        // Named for its maker, this process, as every temporary of the
        // application is.
        EXPECT_EQ(temporary_subject(made.filename().native()), "ravel-test");
        auto const maker = temporary_maker(made.filename().native());
        ASSERT_TRUE(maker);
        EXPECT_EQ(maker->pid, ::getpid());
        EXPECT_FALSE(maker_gone(*maker));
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

// The temporary folder is the one every user of it finds (TMPDIR, else TMP,
// TEMP, TEMPDIR), and a directory is made there only where no other user may
// rename it away and put theirs at its name; elsewhere it goes to the
// application's private temporaries folder in the data folder, and nothing is
// made in the shared one.
TEST(TempDirectory, IsMadeOnlyWhereNoOtherUserMayRearrangeIt) {
    struct Row {
        char const* name;
        char const* variable;
        mode_t mode;
        bool another_users;
        bool in_private;
    };
    Row const rows[] = {
        {"TMP with TMPDIR unset", "TMP", 01777, false, false},
        {"TEMP with TMPDIR and TMP unset", "TEMP", 01777, false, false},
        {"TEMPDIR alone", "TEMPDIR", 01777, false, false},
        {"a folder of the user's no one else may write", "TMPDIR", 0700, false, false},
        {"a folder open to every user's writes without the sticky bit", "TMPDIR", 0777, false, true},
        {"a folder open to its group's writes without the sticky bit", "TMPDIR", 0770, false, true},
        {"another user's folder", "TMPDIR", 0755, true, true},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        fs::path const tmp = dir / "tmp";
        fs::create_directories(tmp);
        ::chmod(tmp.c_str(), row.mode);
        if (row.another_users && ::lchown(tmp.c_str(), test::kOtherOwner, test::kOtherOwner) != 0) continue;
        test::ScopedEnv env;
        for (char const* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) env.unset(name);
        env.set(row.variable, tmp.string());
        env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
        auto temp = TempDirectory::create("ravel-test-");
        ASSERT_TRUE(temp) << temp.error().message();
        fs::path const parent = row.in_private ? dir / "data" / "temporary" : tmp;
        EXPECT_EQ(temp->path().parent_path(), parent);
        EXPECT_EQ(mode_of(temp->path()), 0700u);
        if (row.in_private) {
            EXPECT_EQ(mode_of(parent), 0700u);
            EXPECT_TRUE(test::names_in(tmp).empty());
        }
    }
}

// With no data folder either (no home known), nothing is made in a shared
// folder others may rearrange: the error names it and why.
TEST(TempDirectory, WithNoPrivateFolderASharedFolderOthersMayRearrangeIsRefused) {
    auto const uid = test::homeless_uid();
    if (!uid) GTEST_SKIP() << "needs a process that may become another user";
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    fs::path const tmp = dir / "tmp";
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 0777);
    auto const create = [&] {
        auto temp = TempDirectory::create("ravel-test-");
        if (temp) return 1;
        return temp.error().message() ==
                       "IO error: " + tmp.string() + " is open to other users' writes without the sticky bit"
                   ? 0
                   : 2;
    };
    EXPECT_EQ(test::run_homeless(*uid, tmp, create), 0);
    EXPECT_TRUE(test::names_in(tmp).empty());
}

}  // namespace
}  // namespace ravel
