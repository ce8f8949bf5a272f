// The temporaries folder: the system temporary folder only where no other
// user may rearrange any step of the way to it, else the application's
// private stand-in in the data folder; and always an absolute path, so what
// is made there is named by it wherever the program it is handed to runs.
#include "core/temp_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/other_owner.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/working_folder.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

mode_t folder_mode(fs::path const& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// TMPDIR the user's own 0700 folder, no one else may write it; what matters
// is the way to it. Where another user may rename a folder on the way, or
// re-point a link on it, the stand-in serves and nothing is made in TMPDIR.
TEST(TempFolder, ATemporaryFolderOthersMayRearrangeTheWayToIsPassedOver) {
    struct Row {
        char const* name;
        bool (*make)(fs::path const& dir);  ///< builds the way to dir/tmp (false: may not give entries away)
        char const* tmpdir;                 ///< TMPDIR below dir
        bool in_private;
    };
    Row const rows[] = {
        {"inside a folder open to every user's writes without the sticky bit",
         [](fs::path const& dir) { return ::chmod((dir / "open").c_str(), 0777) == 0; }, "open/tmp", true},
        {"inside a folder open to its group's writes without the sticky bit",
         [](fs::path const& dir) { return ::chmod((dir / "open").c_str(), 0770) == 0; }, "open/tmp", true},
        {"inside another user's folder",
         [](fs::path const& dir) { return ::lchown((dir / "open").c_str(), test::kOtherOwner, test::kOtherOwner) == 0; },
         "open/tmp", true},
        {"through a link another user owns in a sticky folder",
         [](fs::path const& dir) {
             ::chmod((dir / "open").c_str(), 01777);
             fs::create_directory_symlink(dir / "open" / "tmp", dir / "open" / "link");
             return ::lchown((dir / "open" / "link").c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
         },
         "open/link", true},
        {"inside a sticky folder open to every user's writes",
         [](fs::path const& dir) { return ::chmod((dir / "open").c_str(), 01777) == 0; }, "open/tmp", false},
        {"through a link of the user's own",
         [](fs::path const& dir) {
             fs::create_directory_symlink(dir / "open" / "tmp", dir / "link");
             return true;
         },
         "link", false},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        fs::path const tmp = dir / "open" / "tmp";
        fs::create_directories(tmp);
        ::chmod(tmp.c_str(), 0700);
        if (!row.make(dir.path())) continue;
        test::ScopedEnv env;
        for (char const* name : {"TMP", "TEMP", "TEMPDIR"}) env.unset(name);
        env.set("TMPDIR", (dir / row.tmpdir).string());
        env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
        auto made = make_private_scratch_folder("ravel-test");
        ASSERT_TRUE(made) << made.error().message();
        fs::path const parent = row.in_private ? dir / "data" / "temporary" : dir / row.tmpdir;
        EXPECT_EQ(made->path().parent_path(), parent);
        EXPECT_EQ(folder_mode(made->path()), 0700u);
        if (row.in_private) {
            EXPECT_EQ(folder_mode(parent), 0700u);
            EXPECT_TRUE(test::names_in(tmp).empty());
        }
    }
}

// A relative TMPDIR is taken against the working folder once, where it is
// looked up: everything made below it has an absolute path. With the working
// folder gone it names nothing, and is refused by name.
TEST(TempFolder, ARelativeTemporaryFolderIsMadeAbsoluteWhereItIsLookedUp) {
    test::TempDir dir;
    fs::create_directories(dir / "rel-tmp");
    ::chmod((dir / "rel-tmp").c_str(), 0700);
    test::ScopedEnv env;
    for (char const* name : {"TMP", "TEMP", "TEMPDIR"}) env.unset(name);
    env.set("TMPDIR", "rel-tmp");
    env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    {
        test::InWorkingFolder const in(dir.path());
        EXPECT_EQ(system_temp_folder(), dir / "rel-tmp");
        auto made = make_private_scratch_folder("ravel-test");
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_TRUE(made->path().is_absolute()) << made->path();
        EXPECT_EQ(made->path().parent_path(), dir / "rel-tmp");
    }
    fs::create_directories(dir / "gone");
    {
        test::InWorkingFolder const in(dir / "gone");
        fs::remove(dir / "gone");
        std::string const why =
            "rel-tmp: TMPDIR is a relative path and the working folder it is relative to cannot be found: No such "
            "file or directory (os error 2)";
        auto found = find_system_temp_folder();
        ASSERT_FALSE(found);
        EXPECT_EQ(found.error().with_path(), why);
        auto made = make_private_scratch_folder("ravel-test");
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().message(), "IO error: " + why);
    }
    EXPECT_TRUE(test::names_in(dir / "rel-tmp").empty());
    EXPECT_FALSE(fs::exists(dir / "data" / "temporary"));
}

}  // namespace
}  // namespace ravel
