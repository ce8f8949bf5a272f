// The temporaries folder: the system temporary folder only where no other
// user may rearrange any step of the way to it and it can hold what is made,
// else the application's private stand-in in the data folder; and always an
// absolute path, so what is made there is named by it wherever the program it
// is handed to runs.
#include "core/temp_folder.h"

#include "core/temp_directory.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/other_owner.h"
#include "support/scoped_env.h"
#include "support/small_volume.h"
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

// Plain git needs no temporary folder, so neither does the application: where
// the system's is missing, no folder, read-only or full, what is made goes to
// the data folder's stand-in, whether that shows when the folder is opened or
// only when a write there fails for want of room.
TEST(TempFolder, WhereTheSystemsFolderCannotHoldItTheDataFoldersStandsIn) {
    test::TempDir dir;
    test::SmallVolume full(dir / "full", 64 * 1024);
    if (!full.mounted()) GTEST_SKIP() << full.why_unmounted();
    ASSERT_TRUE(full.fill_leaving(0));
    test::SmallVolume read_only(dir / "read-only", 64 * 1024, MS_RDONLY);
    ASSERT_TRUE(read_only.mounted()) << read_only.why_unmounted();
    test::SmallVolume roomy(dir / "roomy", 64 * 1024);
    ASSERT_TRUE(roomy.mounted()) << roomy.why_unmounted();
    ASSERT_TRUE(roomy.fill_leaving(16 * 1024));
    test::write_text(dir / "a-file", "");
    std::string const big(48 * 1024, 'x');
    struct Row {
        char const* name;
        fs::path tmpdir;
        std::optional<std::string> unusable;  ///< what the start says of it
        std::size_t bytes;                    ///< written in the folder made
    };
    Row const rows[] = {
        {"missing", dir / "no-such-tmp", "is missing", 1},
        {"below a file", dir / "a-file" / "tmp", "is not a folder", 1},
        {"read-only", read_only.path(), "is read-only", 1},
        {"full", full.path(), "is full", 1},
        {"with too little room for the file", roomy.path(), std::nullopt, big.size()},
        {"with room", roomy.path(), std::nullopt, 1},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        test::ScopedEnv env;
        for (char const* name : {"TMP", "TEMP", "TEMPDIR"}) env.unset(name);
        env.set("TMPDIR", row.tmpdir.string());
        env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
        EXPECT_EQ(system_temporaries_unusable(), row.unusable);
        std::string const bytes = big.substr(0, row.bytes);
        auto made = make_private_scratch_folder(
            "ravel-test", [&](TemporaryFolder const& f) { return f.dir()->write_new_file("file", bytes, 0600); });
        ASSERT_TRUE(made) << made.error().message();
        bool const in_system = row.unusable == std::nullopt && row.bytes == 1;
        EXPECT_EQ(made->path().parent_path(), in_system ? row.tmpdir : dir / "data" / "temporary");
        EXPECT_EQ(test::read_text(made->path() / "file"), bytes);
        // What the failed making made there went with it.
        if (!in_system && fs::is_directory(row.tmpdir))
            for (auto const& name : test::names_in(row.tmpdir)) EXPECT_EQ(name, "filler");
        auto directory = TempDirectory::create("ravel-test-");
        ASSERT_TRUE(directory) << directory.error().message();
        EXPECT_EQ(directory->path().parent_path(), row.unusable ? dir / "data" / "temporary" : row.tmpdir);
    }
}

// A file git writes by its path is seen to fail only by git: room for it is
// proven where it is to be made, and where none is, the stand-in serves.
TEST(TempFolder, RoomProvenForAFileAnotherProgramWrites) {
    test::TempDir dir;
    test::SmallVolume roomy(dir / "roomy", 256 * 1024);
    if (!roomy.mounted()) GTEST_SKIP() << roomy.why_unmounted();
    ASSERT_TRUE(roomy.fill_leaving(64 * 1024));
    test::ScopedEnv env;
    for (char const* name : {"TMP", "TEMP", "TEMPDIR"}) env.unset(name);
    env.set("TMPDIR", roomy.path().string());
    env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    for (std::uint64_t const room : {std::uint64_t{16 * 1024}, std::uint64_t{1024 * 1024}}) {
        SCOPED_TRACE(room);
        auto made = make_private_scratch_folder(
            "ravel-test", [&](TemporaryFolder const& f) { return prove_room(*f.dir(), room); });
        ASSERT_TRUE(made) << made.error().message();
        EXPECT_EQ(made->path().parent_path(), room < 64 * 1024 ? roomy.path() : dir / "data" / "temporary");
        EXPECT_TRUE(test::names_in(made->path()).empty());
    }
}

// Where neither folder can hold it, the failure names both, and nothing is
// left in either.
TEST(TempFolder, WhereNeitherFolderCanHoldItBothAreNamed) {
    test::TempDir dir;
    fs::create_directories(dir / "data");
    test::SmallVolume full(dir / "full", 64 * 1024);
    if (!full.mounted()) GTEST_SKIP() << full.why_unmounted();
    ASSERT_TRUE(full.fill_leaving(8 * 1024));
    test::SmallVolume stand_in(dir / "data" / "temporary", 64 * 1024);
    ASSERT_TRUE(stand_in.mounted()) << stand_in.why_unmounted();
    ::chmod(stand_in.path().c_str(), 0700);
    ASSERT_TRUE(stand_in.fill_leaving(8 * 1024));
    test::ScopedEnv env;
    for (char const* name : {"TMP", "TEMP", "TEMPDIR"}) env.unset(name);
    env.set("TMPDIR", full.path().string());
    env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    std::string const bytes(32 * 1024, 'x');
    auto made = make_private_scratch_folder(
        "ravel-test", [&](TemporaryFolder const& f) { return f.dir()->write_new_file("file", bytes, 0600); });
    ASSERT_FALSE(made);
    std::string const system = full.path().string(), data = stand_in.path().string();
    EXPECT_EQ(made.error().message(),
              "IO error: neither the system's temporaries folder " + system + " nor the data folder's own " + data +
                  " could hold it (" + system + ": No space left on device (os error 28); " + data +
                  ": No space left on device (os error 28))");
    EXPECT_EQ(test::names_in(full.path()), std::vector<std::string>{"filler"});
    EXPECT_EQ(test::names_in(stand_in.path()), std::vector<std::string>{"filler"});
}

}  // namespace
}  // namespace ravel
