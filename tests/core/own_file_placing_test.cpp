// An own file made under a name of its own put in the place of another name:
// the application's own file found there goes, a stranger is moved aside
// whole (never replaced, followed or written), on every file system.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/own_file_placing.h"
#include "support/file_modes.h"
#include "support/file_strangers.h"
#include "support/poorer_fs_calls.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::write_text;

// A folder of the application's holding a staged file, and a file of the
// user's outside that a stranger may name.
struct Placing {
    test::TempDir dir;
    stdfs::path const own = dir / "own";
    stdfs::path const outside = dir / "outside" / "users.txt";

    Placing() {
        write_text(outside, "the user's own text\n");
        ::chmod(outside.c_str(), 0644);
        write_text(own / "staged", "staged\n");
        ::chmod((own / "staged").c_str(), 0600);
    }
    DirHandle handle() const { return *DirHandle::open(own); }
};

TEST(OwnFilePlacing, TheStagedFileTakesTheNameAndAStrangerThereIsMovedAsideWhole) {
    for (auto const& fs : test::every_fs_personality()) {
        for (auto const& c : test::every_file_stranger()) {
            SCOPED_TRACE(std::string(c.name) + " on " + fs.name);
            Placing p;
            stdfs::path const at = p.own / "live";
            if (!c.plant(at, p.outside)) continue;  // not here
            struct ::stat planted {};
            ASSERT_EQ(::lstat(at.c_str(), &planted), 0);
            std::vector<MovedAside> moved;
            auto placed = move_own_file_into_place(p.handle(), "staged", "live", moved, fs.calls);
            ASSERT_TRUE(placed) << placed.error().with_path();
            EXPECT_EQ(read_text(at), "staged\n");
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p.own / "staged")));
            ASSERT_EQ(moved.size(), 1u);
            EXPECT_EQ(moved[0].from, at);
            EXPECT_EQ(moved[0].why, c.why);
            EXPECT_TRUE(test::is_planted_entry(planted, moved[0].to)) << moved[0].to;
            EXPECT_EQ(read_text(p.outside), "the user's own text\n");
            EXPECT_EQ(test::mode_of(p.outside), 0644u);
            EXPECT_TRUE(test::nothing_made_outside(p.outside));
        }
    }
}

TEST(OwnFilePlacing, AnOwnFileThereGoesAndAMissingNameIsTaken) {
    for (auto const& fs : test::every_fs_personality()) {
        for (bool const occupied : {false, true}) {
            SCOPED_TRACE(std::string(fs.name) + (occupied ? ", an own file there" : ", nothing there"));
            Placing p;
            if (occupied) write_text(p.own / "live", "old\n");
            std::vector<MovedAside> moved;
            auto placed = move_own_file_into_place(p.handle(), "staged", "live", moved, fs.calls);
            ASSERT_TRUE(placed) << placed.error().with_path();
            EXPECT_EQ(read_text(p.own / "live"), "staged\n");
            EXPECT_TRUE(moved.empty());
            EXPECT_EQ(test::names_in(p.own), std::vector<std::string>{"live"});
        }
    }
}

// What stands at the staged name must be the application's own file: a link
// there is neither moved nor followed.
TEST(OwnFilePlacing, AStrangerAtTheStagedNameIsRefusedAndNothingMoves) {
    Placing p;
    stdfs::remove(p.own / "staged");
    stdfs::create_symlink(p.outside, p.own / "staged");
    write_text(p.own / "live", "live\n");
    std::vector<MovedAside> moved;
    auto placed = move_own_file_into_place(p.handle(), "staged", "live", moved);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().stranger, std::optional<std::string>("is a symbolic link"));
    EXPECT_EQ(read_text(p.own / "live"), "live\n");
    EXPECT_TRUE(stdfs::is_symlink(p.own / "staged"));
    auto missing = move_own_file_into_place(p.handle(), "gone", "live", moved);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().missing());
}

}  // namespace
}  // namespace ravel
