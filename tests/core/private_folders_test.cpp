// Private folders at names other users can predict, in a folder they may
// write: made exclusively and the user's alone, or, where something stands
// there already, used only when it is a folder the user made that no one else
// may write; whatever a neighbour planted there is refused and stays as it
// was, and nothing is made where it leads.
#include "core/private_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/neighbours_entries.h"
#include "support/other_owner.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

struct Stat {
    struct ::stat st {};
    bool ok = false;
};

Stat lstat_of(fs::path const& p) {
    Stat s;
    s.ok = ::lstat(p.c_str(), &s.st) == 0;
    return s;
}

// A folder shaped as the system temporary folder is: anyone may write it,
// and its sticky bit keeps them from renaming what others put there.
fs::path shared_folder(TempDir const& dir) {
    fs::path const shared = dir / "shared";
    fs::create_directories(shared);
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(shared.c_str(), 01777);
    return shared;
}

TEST(PrivateFolders, AFolderAtAPredictableNameIsMadeExclusivelyAndTheUsersAlone) {
    for (mode_t const umask : {mode_t{022}, mode_t{0277}}) {
        SCOPED_TRACE(umask);
        TempDir dir;
        fs::path const shared = shared_folder(dir);
        auto parent = DirHandle::open(shared);
        ASSERT_TRUE(parent);
        mode_t const old = ::umask(umask);
        auto made = open_private_folder_in(*parent, "app-folder");
        ::umask(old);
        ASSERT_TRUE(made) << made.error().with_path();
        auto const st = lstat_of(shared / "app-folder");
        ASSERT_TRUE(st.ok);
        EXPECT_TRUE(S_ISDIR(st.st.st_mode));
        EXPECT_EQ(st.st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st.st_uid, ::geteuid());
        EXPECT_EQ(made->path(), shared / "app-folder");

        // The user's own folder is taken again, as it is.
        ::chmod((shared / "app-folder").c_str(), 0750);
        ASSERT_TRUE(made->write_new_file("kept", "x"));
        auto again = open_private_folder_in(*parent, "app-folder", Missing::Fail);
        ASSERT_TRUE(again) << again.error().with_path();
        EXPECT_EQ(again->read_file("kept").value_or(""), "x");
        EXPECT_EQ(lstat_of(shared / "app-folder").st.st_mode & 07777, 0750u);
    }
}

TEST(PrivateFolders, NothingStandingThereIsMissingWhereNothingIsToBeMade) {
    TempDir dir;
    auto parent = DirHandle::open(shared_folder(dir));
    ASSERT_TRUE(parent);
    auto none = open_private_folder_in(*parent, "app-folder", Missing::Fail);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().missing());
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "shared" / "app-folder")));
}

// Whatever stands at the name and is no folder of the user's that no one
// else may write is refused by its name and left exactly as it was; nothing
// is made, changed or waited on where it leads.
TEST(PrivateFolders, WhatANeighbourPlantedIsRefusedAndLeftAsItWas) {
    struct Row {
        std::string name;
        bool (*plant)(fs::path const&, fs::path const&, fs::path const&, fs::path const&);
        std::string why;
    };
    std::vector<Row> rows;
    for (auto const& entry : test::kNeighboursEntries) rows.push_back({entry.name, entry.plant, entry.why});
    rows.push_back({"a folder of the user's open to others' writes",
                    [](fs::path const& at, fs::path const&, fs::path const&, fs::path const&) {
                        fs::create_directory(at);
                        return ::chmod(at.c_str(), 0777) == 0;
                    },
                    "is open to other users' writes"});
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path const shared = shared_folder(dir);
        test::UsersFolder const users(dir / "users");
        fs::path const users_file = dir / "users.txt";
        test::write_text(users_file, test::kStrangersText);
        ::chmod(users_file.c_str(), 0644);
        fs::path const at = shared / "app-folder";
        if (!row.plant(at, users.path(), users_file, dir / "made-by-a-link")) GTEST_SKIP() << "may not give entries away";
        auto const planted = lstat_of(at);
        ASSERT_TRUE(planted.ok);

        auto parent = DirHandle::open(shared);
        ASSERT_TRUE(parent);
        for (Missing const missing : {Missing::Create, Missing::Fail}) {
            auto opened = open_private_folder_in(*parent, "app-folder", missing);
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().with_path(), at.string() + " " + row.why);
        }
        auto const now = lstat_of(at);
        ASSERT_TRUE(now.ok);
        EXPECT_EQ(now.st.st_ino, planted.st.st_ino);
        EXPECT_EQ(now.st.st_mode, planted.st.st_mode);
        EXPECT_EQ(now.st.st_uid, planted.st.st_uid);
        EXPECT_TRUE(users.untouched());
        EXPECT_EQ(test::read_text(users_file), test::kStrangersText);
        EXPECT_EQ(lstat_of(users_file).st.st_mode & 07777, 0644u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made-by-a-link")));
    }
}

// Where others may write the parent and no sticky bit keeps them from
// renaming the user's folder away, or the parent is another user's, whose
// owner may rename what stands in it whatever its mode, no folder there is
// the user's alone.
TEST(PrivateFolders, AParentOthersMayRearrangeIsRefused) {
    struct Row {
        char const* name;
        mode_t mode;
        bool another_users;
        char const* why;
    };
    Row const rows[] = {
        {"open to every user's writes", 0777, false, "is open to other users' writes without the sticky bit"},
        {"open to its group's writes", 0770, false, "is open to other users' writes without the sticky bit"},
        {"another user's, closed to others' writes", 0755, true, "is another user's folder"},
        {"another user's, sticky", 01777, true, "is another user's folder"},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        fs::path const parent_path = dir / "open";
        fs::create_directories(parent_path / "app-folder");
        ::chmod((parent_path / "app-folder").c_str(), 0700);
        ::chmod(parent_path.c_str(), row.mode);
        if (row.another_users && ::lchown(parent_path.c_str(), test::kOtherOwner, test::kOtherOwner) != 0) continue;
        auto parent = DirHandle::open(parent_path);
        ASSERT_TRUE(parent);
        auto opened = open_private_folder_in(*parent, "app-folder");
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().with_path(), parent_path.string() + " " + row.why);
    }
}

// dir/{name}/tmp, a folder of the user's no one else may write, in
// dir/{name} of the mode given.
void private_folder_under(fs::path const& dir, char const* name, mode_t mode) {
    fs::create_directories(dir / name / "tmp");
    ::chmod((dir / name / "tmp").c_str(), 0700);
    ::chmod((dir / name).c_str(), mode);
}

// A folder is no safer than the way to it: where another user may rename a
// folder on the way (one open to others' writes without the sticky bit, or
// another user's), or re-point a link on the way (another user's), they may
// put a folder of theirs at the path the user handed on. The user's own
// links and the system's are followed and where they lead judged the same
// way; the step that fails is named.
TEST(PrivateFolders, ASharedFolderIsJudgedAlongItsWholePath) {
    struct Row {
        char const* name;
        bool (*make)(fs::path const& dir);  ///< builds dir/at (false: may not give entries away)
        char const* why;                    ///< after dir/...: the failing step and the reason; empty: nothing against it
    };
    Row const rows[] = {
        {"in a folder open to every user's writes without the sticky bit",
         [](fs::path const& dir) {
             private_folder_under(dir, "open", 0777);
             fs::create_directory_symlink(dir / "open" / "tmp", dir / "at");
             return true;
         },
         "/open is open to other users' writes without the sticky bit"},
        {"in a folder its group may write without the sticky bit",
         [](fs::path const& dir) {
             private_folder_under(dir, "open", 0770);
             fs::create_directory_symlink(dir / "open" / "tmp", dir / "at");
             return true;
         },
         "/open is open to other users' writes without the sticky bit"},
        {"two folders below an open one",
         [](fs::path const& dir) {
             fs::create_directories(dir / "open" / "a" / "tmp");
             ::chmod((dir / "open").c_str(), 0777);
             fs::create_directory_symlink(dir / "open" / "a" / "tmp", dir / "at");
             return true;
         },
         "/open is open to other users' writes without the sticky bit"},
        {"in another user's folder",
         [](fs::path const& dir) {
             private_folder_under(dir, "theirs", 0755);
             fs::create_directory_symlink(dir / "theirs" / "tmp", dir / "at");
             return ::lchown((dir / "theirs").c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
         },
         "/theirs is another user's folder"},
        {"reached through another user's link in a sticky folder",
         [](fs::path const& dir) {
             private_folder_under(dir, "mine", 0700);
             fs::create_directories(dir / "sticky");
             ::chmod((dir / "sticky").c_str(), 01777);
             fs::create_directory_symlink(dir / "mine" / "tmp", dir / "sticky" / "link");
             fs::create_directory_symlink(dir / "sticky" / "link", dir / "at");
             return ::lchown((dir / "sticky" / "link").c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
         },
         "/sticky/link is another user's symbolic link"},
        {"reached through a relative link of the user's into an open folder",
         [](fs::path const& dir) {
             private_folder_under(dir, "open", 0777);
             fs::create_directories(dir / "a");
             fs::create_directory_symlink("../open/tmp", dir / "a" / "link");
             fs::create_directory_symlink(dir / "a" / "link", dir / "at");
             return true;
         },
         "/open is open to other users' writes without the sticky bit"},
        {"a link of the user's standing in an open folder",
         [](fs::path const& dir) {
             private_folder_under(dir, "mine", 0700);
             fs::create_directories(dir / "open");
             ::chmod((dir / "open").c_str(), 0777);
             fs::create_directory_symlink(dir / "mine" / "tmp", dir / "open" / "link");
             fs::create_directory_symlink(dir / "open" / "link", dir / "at");
             return true;
         },
         "/open is open to other users' writes without the sticky bit"},
        {"in a sticky folder open to every user's writes",
         [](fs::path const& dir) {
             private_folder_under(dir, "sticky", 01777);
             fs::create_directory_symlink(dir / "sticky" / "tmp", dir / "at");
             return true;
         },
         ""},
        {"reached through links of the user's, one of them back up with ..",
         [](fs::path const& dir) {
             private_folder_under(dir, "mine", 0700);
             fs::create_directories(dir / "a" / "b");
             fs::create_directory_symlink("../../mine", dir / "a" / "b" / "up");
             fs::create_directory_symlink(dir / "a" / "b" / "up" / "tmp", dir / "at");
             return true;
         },
         ""},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        if (!row.make(dir.path())) continue;  // may not give entries away
        fs::path const at = dir / "at";
        auto held = DirHandle::open(at);
        ASSERT_TRUE(held);
        auto judged = judge_shared_folder(*held);
        auto opened = open_judged_folder(at);
        auto made = open_private_folder_in(*held, "app-folder");
        if (std::string(row.why).empty()) {
            EXPECT_TRUE(judged) << judged.error().with_path();
            ASSERT_TRUE(opened) << opened.error().with_path();
            EXPECT_EQ(opened->path(), at);
            EXPECT_TRUE(made) << made.error().with_path();
            continue;
        }
        std::string const want = dir.path().string() + row.why;
        ASSERT_FALSE(judged);
        EXPECT_EQ(judged.error().with_path(), want);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().with_path(), want);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().with_path(), want);
        EXPECT_FALSE(fs::exists(fs::symlink_status(at / "app-folder")));
    }
}

// A folder held is judged by the path it is known by, which is what is
// handed on: once that path leads elsewhere, the folder held is refused.
TEST(PrivateFolders, AFolderWhosePathLeadsElsewhereNowIsRefused) {
    TempDir dir;
    fs::create_directories(dir / "tmp");
    ::chmod((dir / "tmp").c_str(), 0700);
    auto held = DirHandle::open(dir / "tmp");
    ASSERT_TRUE(held);
    ASSERT_TRUE(judge_shared_folder(*held));
    fs::rename(dir / "tmp", dir / "moved");
    fs::create_directories(dir / "tmp");
    ::chmod((dir / "tmp").c_str(), 0700);
    auto judged = judge_shared_folder(*held);
    ASSERT_FALSE(judged);
    EXPECT_EQ(judged.error().with_path(), (dir / "tmp").string() + " no longer leads to the folder in use");
}

TEST(PrivateFolders, TheUsersPrivateTemporaryFolderIsNamedForTheUser) {
    TempDir dir;
    fs::path const shared = shared_folder(dir);
    EXPECT_EQ(private_temp_folder_name(), "ravelthorn-" + std::to_string(::geteuid()));
    EXPECT_EQ(private_temp_folder_path(shared), shared / private_temp_folder_name());
    auto folder = open_private_temp_folder(shared);
    ASSERT_TRUE(folder) << folder.error().with_path();
    EXPECT_EQ(folder->path(), shared / private_temp_folder_name());
    EXPECT_EQ(lstat_of(folder->path()).st.st_mode & 07777, 0700u);
}

// A root the caller chose is reached as the system resolves it, made 0700
// with its missing parents, and an existing one is left as it is.
TEST(PrivateFolders, APrivateRootIsMadeWhereMissingAndLeftAsItIsOtherwise) {
    TempDir dir;
    mode_t const old = ::umask(022);
    auto made = open_private_root(dir / "a" / "b");
    ::umask(old);
    ASSERT_TRUE(made) << made.error().with_path();
    EXPECT_EQ(lstat_of(dir / "a").st.st_mode & 07777, 0700u);
    EXPECT_EQ(lstat_of(dir / "a" / "b").st.st_mode & 07777, 0700u);
    ::chmod((dir / "a" / "b").c_str(), 0750);
    ASSERT_TRUE(open_private_root(dir / "a" / "b"));
    EXPECT_EQ(lstat_of(dir / "a" / "b").st.st_mode & 07777, 0750u);

    test::write_text(dir / "file", "x");
    auto refused = open_private_root(dir / "file" / "sub");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace ravel
