/*
 * Checks that a PathStamps reading, built from the stat data of a set of paths, notices later
 * changes to them and knows when it is too fresh to be kept. The first two tests work on real
 * files: StampedFiles makes them, a reading looks at each path, one file is changed, and
 * still_hold or keepable is asked. The order against the file system's clock matters: it must move
 * on between writing the files and beginning the reading. The last test builds its stat data by
 * hand, so its times are exact.
 */
#include "git/path_stamps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "git/file_times.h"
#include "support/absorbed_submodules.h"
#include "support/temp_dir.h"

namespace ravel::git {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// f.txt, a folder with g.txt and a link to nothing, and the paths a reading
// of them looks at (two where nothing is, one of them in the folder).
struct StampedFiles {
    TempDir dir;
    std::vector<std::string> looked_at;

    StampedFiles() {
        test::write_text(dir / "f.txt", "one\n");
        test::write_text(dir / "folder/g.txt", "g\n");
        fs::create_symlink(dir / "target", dir / "folder/link");
        // The order counts for one entry: f.txt comes first because a later test reads it back as
        // looked_at.front().
        for (char const* rel : {"f.txt", "folder", "folder/g.txt", "folder/absent", "folder/link", "absent"})
            looked_at.push_back((dir / rel).string());
    }

    // Begins the reading at the file system's own present time, then looks at the paths one by
    // one. The result of a look is dropped, since for "folder/absent", "folder/link" and "absent"
    // finding nothing is the expected answer.
    PathStamps stamp() const {
        PathStamps stamps(file_system_now());
        for (auto const& path : looked_at) {
            struct stat st {};
            (void)stamps.look(path, st);
        }
        return stamps;
    }
};

void append(fs::path const& file, std::string const& text) {
    std::ofstream(file, std::ios::app) << text;
}

TEST(PathStamps, AChangeToAnythingLookedAtEndsTheReading) {
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> change;
        bool holds;
    };
    std::vector<Case> const cases = {
        {"nothing changed", [](fs::path const&) {}, true},
        {"a file written in place", [](fs::path const& d) { append(d / "f.txt", "two\n"); }, false},
        {"a file written in place, its times put back",
         [](fs::path const& d) {
             struct stat st {};
             ::stat((d / "f.txt").c_str(), &st);
             // "owt\n" has the four bytes of "one\n", and the old times are restored below, so
             // neither size nor modification time gives the change away. The change time still
             // does, as utimensat cannot set it back.
             test::write_text(d / "f.txt", "owt\n");
             struct timespec const times[2] = {st.st_atim, st.st_mtim};
             ::utimensat(AT_FDCWD, (d / "f.txt").c_str(), times, 0);
         },
         false},
        {"a file replaced",
         [](fs::path const& d) {
             // The new file has the same text as the old one; what differs after the rename is the
             // file behind the name.
             test::write_text(d / "new.txt", "one\n");
             fs::rename(d / "new.txt", d / "f.txt");
         },
         false},
        {"a file removed", [](fs::path const& d) { fs::remove(d / "f.txt"); }, false},
        {"a file where nothing was", [](fs::path const& d) { test::write_text(d / "absent", ""); }, false},
        {"a file where nothing was, in a folder looked at",
         [](fs::path const& d) { test::write_text(d / "folder/absent", ""); }, false},
        {"an entry added to a folder looked at",
         [](fs::path const& d) { test::write_text(d / "folder/other", ""); }, false},
        {"a link's target made", [](fs::path const& d) { test::write_text(d / "target", ""); }, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        StampedFiles files;
        ASSERT_TRUE(test::file_system_clock_moved_on());
        PathStamps const stamps = files.stamp();
        EXPECT_TRUE(stamps.keepable());
        c.change(files.dir.path());
        EXPECT_EQ(stamps.still_hold(), c.holds);
    }
}

TEST(PathStamps, AReadingOfAFileChangedSinceItBeganCannotBeKept) {
    StampedFiles files;
    ASSERT_TRUE(test::file_system_clock_moved_on());
    PathStamps stamps(file_system_now());
    // Written in the moment the reading began: a later change in that same
    // moment would leave the same stat data.
    test::write_text(files.dir / "f.txt", "two\n");
    struct stat st {};
    ASSERT_TRUE(stamps.look(files.looked_at.front(), st));
    EXPECT_FALSE(stamps.keepable());
    EXPECT_TRUE(stamps.still_hold());
}

TEST(PathStamps, AStampKeptOnlyToTheSecondProvesNothingWithinItsStep) {
    // The reading began half a second into second 100.
    timespec const began{100, 500'000'000};
    struct Case {
        char const* name;
        timespec stamp;
        bool keepable;
    };
    // With the reading begun at 100.5, a stamp of 99 in two-second steps may cover anything up to
    // 101, so it proves nothing. A stamp of 98 covers time up to 100 at most, half a second before
    // the beginning.
    Case const cases[] = {
        {"a fine stamp before the reading", {100, 123'456'789}, true},
        {"a fine stamp after it", {100, 600'000'001}, false},
        {"a whole second that may hold the reading", {100, 0}, false},
        // FAT keeps times in two-second steps.
        {"a whole second just before", {99, 0}, false},
        {"a whole second long enough before", {98, 0}, true},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        PathStamps stamps(began);
        struct stat st {};
        st.st_mode = S_IFREG | 0644;
        st.st_mtim = c.stamp;
        st.st_ctim = c.stamp;
        stamps.add("f.txt", st);
        EXPECT_EQ(stamps.keepable(), c.keepable);
    }
}

}  // namespace
}  // namespace ravel::git
