// A file made in a folder other users write to as well: at its name where
// nothing stands there, else at a random name of its own, and never in or
// through what stood at the name.
#include "core/shared_folder_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "support/file_strangers.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;

TEST(SharedFolderFiles, MakesAFileOfItsOwnBesideWhatStandsAtItsName) {
    struct Case {
        char const* name;
        char const* pattern;  ///< of the name used where the one asked for is taken
    };
    Case const names[] = {
        {"shot-1.png", R"(shot-1-[A-Za-z0-9]{12}\.png)"},
        {"archive.tar.gz", R"(archive\.tar-[A-Za-z0-9]{12}\.gz)"},
        {"plain", R"(plain-[A-Za-z0-9]{12})"},
        {".hidden", R"(\.hidden-[A-Za-z0-9]{12})"},
    };
    for (auto const& n : names) {
        SCOPED_TRACE(n.name);
        test::TempDir root;
        auto dir = DirHandle::open(root.path());
        ASSERT_TRUE(dir);
        auto made = write_new_file_at_free_name(*dir, n.name, "bytes");
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_EQ(*made, n.name);
        EXPECT_EQ(test::read_text(root / n.name), "bytes");
        EXPECT_EQ(fs::status(root / n.name).permissions(), fs::perms::owner_read | fs::perms::owner_write);

        // Taken now by the file just made: the next goes beside it.
        auto beside = write_new_file_at_free_name(*dir, n.name, "more");
        ASSERT_TRUE(beside) << beside.error().text();
        EXPECT_TRUE(std::regex_match(*beside, std::regex(n.pattern))) << *beside;
        EXPECT_EQ(test::read_text(root / *beside), "more");
        EXPECT_EQ(test::read_text(root / n.name), "bytes");
    }

    for (auto const& stranger : test::kFileStrangers) {
        SCOPED_TRACE(stranger.name);
        test::TempDir root, outside;
        test::write_text(outside / "users.txt", "the user's own text\n");
        fs::path const at = root / "shot.png";
        if (!stranger.plant(at, outside / "users.txt")) continue;
        struct ::stat planted {};
        ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
        auto dir = DirHandle::open(root.path());
        ASSERT_TRUE(dir);
        auto made = write_new_file_at_free_name(*dir, "shot.png", "bytes");
        ASSERT_TRUE(made) << made.error().text();
        EXPECT_NE(*made, "shot.png");
        EXPECT_EQ(test::read_text(root / *made), "bytes");
        EXPECT_TRUE(test::is_planted_entry(planted, at));
        EXPECT_EQ(test::read_text(outside / "users.txt"), "the user's own text\n");
    }
}

}  // namespace
}  // namespace ravel
