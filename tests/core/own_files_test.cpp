// The application's own files and folders: a stranger at the name (a link,
// dangling or not, a pipe, a folder, another user's entry) is never opened,
// written or changed; it is left or moved aside whole, and what the
// application makes in its place is made exclusively, the user's alone
// whatever the umask. A file with another name too is read as it is and
// never written through.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/own_files.h"
#include "core/own_sweeps.h"
#include "support/file_modes.h"
#include "support/file_strangers.h"
#include "support/other_owner.h"
#include "support/poorer_fs_calls.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace stdfs = std::filesystem;
using test::mode_of;
using test::read_text;
using test::TempDir;
using test::write_text;

struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(Inode const&) const = default;
};

std::optional<Inode> inode_of(stdfs::path const& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Inode{st.st_dev, st.st_ino};
}

// A folder of the application's and, beside it, a file and a folder of the
// user's that a stranger in it may name.
struct OwnFolderFixture {
    TempDir dir;
    stdfs::path const own = dir / "own";
    stdfs::path const outside_file = dir / "outside" / "users.txt";
    stdfs::path const outside_folder = dir / "outside" / "folder";
    std::string const text = "the user's own text\n";

    OwnFolderFixture() {
        stdfs::create_directories(own);
        stdfs::create_directories(outside_folder);
        write_text(outside_file, text);
        ::chmod(outside_file.c_str(), 0644);
        ::chmod(outside_folder.c_str(), 0755);
    }

    DirHandle handle() const { return *DirHandle::open(own); }

    void expect_outside_as_it_was() const {
        EXPECT_EQ(read_text(outside_file), text);
        EXPECT_EQ(mode_of(outside_file), 0644u);
        EXPECT_EQ(mode_of(outside_folder), 0755u);
        EXPECT_TRUE(stdfs::is_empty(outside_folder));
        EXPECT_FALSE(stdfs::exists(dir / "outside" / "made.txt"));
    }
};

struct Plant {
    char const* name;
    // Puts the stranger at `at`; false where this process cannot.
    bool (*plant)(OwnFolderFixture const& f, stdfs::path const& at);
    char const* why;  // as the open says it
};

Plant const kFileStrangers[] = {
    {"a link to a file outside",
     [](OwnFolderFixture const& f, stdfs::path const& at) {
         stdfs::create_symlink(f.outside_file, at);
         return true;
     },
     "is a symbolic link"},
    {"a dangling link",
     [](OwnFolderFixture const& f, stdfs::path const& at) {
         stdfs::create_symlink(f.dir / "outside" / "made.txt", at);
         return true;
     },
     "is a symbolic link"},
    {"a named pipe", [](OwnFolderFixture const&, stdfs::path const& at) { return ::mkfifo(at.c_str(), 0600) == 0; },
     "is not a regular file"},
    {"a folder",
     [](OwnFolderFixture const&, stdfs::path const& at) {
         write_text(at / "kept.txt", "kept\n");
         return true;
     },
     "is not a regular file"},
    {"another user's file",
     [](OwnFolderFixture const&, stdfs::path const& at) {
         write_text(at, "another user's\n");
         return ::geteuid() != test::kOtherOwner && ::chown(at.c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
     },
     "is not the user's own"},
};

TEST(OwnFiles, AStrangerAtAFilesNameIsLeftOrMovedAsideWholeAndNothingItNamesChanges) {
    for (auto const& c : kFileStrangers) {
        for (Stranger const stranger : {Stranger::Leave, Stranger::MoveAside}) {
            bool const moves = stranger == Stranger::MoveAside;
            SCOPED_TRACE(std::string(c.name) + (moves ? ", moved aside" : ", left"));
            OwnFolderFixture f;
            stdfs::path const at = f.own / "app.log";
            if (!c.plant(f, at)) continue;  // not here
            auto const planted = inode_of(at);
            mode_t const saved = ::umask(0);
            auto opened = open_own_file(f.handle(), "app.log", O_WRONLY | O_APPEND, {.stranger = stranger});
            ::umask(saved);
            if (!moves) {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().stranger, c.why);
                EXPECT_EQ(opened.error().text(), c.why);
                EXPECT_EQ(inode_of(at), planted);
                f.expect_outside_as_it_was();
                continue;
            }
            ASSERT_TRUE(opened) << opened.error().with_path();
            ASSERT_TRUE(opened->moved_aside);
            EXPECT_EQ(opened->moved_aside->why, c.why);
            EXPECT_EQ(opened->moved_aside->from, at);
            EXPECT_EQ(opened->moved_aside->to.parent_path(), f.own);
            EXPECT_TRUE(opened->moved_aside->to.filename().string().starts_with("app.log.moved-aside-"));
            EXPECT_EQ(inode_of(opened->moved_aside->to), planted);
            EXPECT_TRUE(opened->created);
            ASSERT_EQ(::write(opened->fd.get(), "record\n", 7), 7);
            EXPECT_EQ(read_text(at), "record\n");
            EXPECT_EQ(mode_of(at), 0600u);
            EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(at)));
            f.expect_outside_as_it_was();
        }
    }
}

TEST(OwnFiles, AnOwnFileIsUsedAsItIsAndAMissingOneMadeOrRefused) {
    OwnFolderFixture f;
    write_text(f.own / "app.log", "earlier\n");
    ::chmod((f.own / "app.log").c_str(), 0640);
    auto opened = open_own_file(f.handle(), "app.log", O_WRONLY | O_APPEND, {.stranger = Stranger::MoveAside});
    ASSERT_TRUE(opened) << opened.error().with_path();
    EXPECT_FALSE(opened->created);
    EXPECT_FALSE(opened->moved_aside);
    ASSERT_EQ(::write(opened->fd.get(), "later\n", 6), 6);
    EXPECT_EQ(read_text(f.own / "app.log"), "earlier\nlater\n");
    EXPECT_EQ(mode_of(f.own / "app.log"), 0640u);  // the caller's to tighten
    EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0);

    auto missing = open_own_file(f.handle(), "missing.log", O_WRONLY, {.missing = Missing::Fail});
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().stranger);
    EXPECT_EQ(missing.error().with_path(), (f.own / "missing.log").string() + ": No such file or directory (os error 2)");
    EXPECT_FALSE(stdfs::exists(f.own / "missing.log"));

    for (std::string_view bad : {"", ".", "..", "a/b"})
        EXPECT_FALSE(open_own_file(f.handle(), bad, O_WRONLY)) << bad;
}

// A replacement writes only over an own file: a stranger at the name stays
// as it is, unwritten; an own file, or none, gets the new content whole, the
// user's alone whatever the umask, with no temporary left.
TEST(OwnFiles, AReplacementWritesOnlyOverAnOwnFile) {
    for (auto const& c : kFileStrangers) {
        SCOPED_TRACE(c.name);
        OwnFolderFixture f;
        stdfs::path const at = f.own / "record.json";
        if (!c.plant(f, at)) continue;  // not here
        auto const planted = inode_of(at);
        auto replaced = replace_own_file(f.handle(), "record.json", "new\n");
        ASSERT_FALSE(replaced);
        EXPECT_EQ(replaced.error().stranger, c.why);
        EXPECT_EQ(inode_of(at), planted);
        EXPECT_EQ(test::names_in(f.own), std::vector<std::string>{"record.json"});
        f.expect_outside_as_it_was();
    }
    OwnFolderFixture f;
    mode_t const saved = ::umask(0);
    auto made = replace_own_file(f.handle(), "record.json", "first\n");
    ::umask(saved);
    ASSERT_TRUE(made) << made.error().with_path();
    write_text(f.own / "other.json", "kept\n");
    ::chmod((f.own / "record.json").c_str(), 0644);
    ASSERT_TRUE(replace_own_file(f.handle(), "record.json", "second\n"));
    EXPECT_EQ(read_text(f.own / "record.json"), "second\n");
    EXPECT_EQ(mode_of(f.own / "record.json"), 0600u);
    EXPECT_EQ(test::names_in(f.own), (std::vector<std::string>{"other.json", "record.json"}));
    for (std::string_view bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(replace_own_file(f.handle(), bad, "x")) << bad;
}

// A removal by name takes only an own file: a stranger there stays, named
// with why it is none of its own; nothing there is no error.
TEST(OwnFiles, ARemovalByNameTakesOnlyAnOwnFile) {
    for (auto const& c : kFileStrangers) {
        SCOPED_TRACE(c.name);
        OwnFolderFixture f;
        stdfs::path const at = f.own / "record.json";
        if (!c.plant(f, at)) continue;  // not here
        auto const planted = inode_of(at);
        auto removed = remove_own_file(f.handle(), "record.json");
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_FALSE(removed->removed);
        EXPECT_EQ(removed->left, std::optional<std::string>(c.why));
        EXPECT_EQ(inode_of(at), planted);
        f.expect_outside_as_it_was();
    }
    OwnFolderFixture f;
    write_text(f.own / "record.json", "mine\n");
    auto removed = remove_own_file(f.handle(), "record.json");
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(removed->removed);
    EXPECT_FALSE(stdfs::exists(f.own / "record.json"));
    auto none = remove_own_file(f.handle(), "record.json");
    ASSERT_TRUE(none) << none.error().text();
    EXPECT_FALSE(none->removed);
    EXPECT_FALSE(none->left);
}

// A read of an own file reads only a file of the user's with one name: a
// stranger (a pipe no one writes to among them) is refused at once, unread.
TEST(OwnFiles, AReadReadsOnlyAnOwnFileAndNeverWaitsAtAStranger) {
    for (auto const& c : kFileStrangers) {
        SCOPED_TRACE(c.name);
        OwnFolderFixture f;
        stdfs::path const at = f.own / "app.json";
        if (!c.plant(f, at)) continue;
        auto const planted = inode_of(at);
        for (auto const& read : {read_own_file(f.handle(), "app.json"), read_own_file(at)}) {
            ASSERT_FALSE(read) << *read;
            EXPECT_EQ(read.error().stranger, c.why);
            EXPECT_FALSE(read.error().missing());
            EXPECT_EQ(read.error().cause(), at.string() + " " + c.why);
        }
        EXPECT_EQ(inode_of(at), planted);
        f.expect_outside_as_it_was();
    }

    OwnFolderFixture f;
    write_text(f.own / "app.json", "{}\n");
    EXPECT_EQ(read_own_file(f.own / "app.json"), "{}\n");
    for (auto const& missing : {read_own_file(f.own / "missing.json"), read_own_file(f.own / "gone" / "app.json")}) {
        ASSERT_FALSE(missing);
        EXPECT_TRUE(missing.error().missing());
        EXPECT_EQ(missing.error().cause(), "No such file or directory (os error 2)");
    }
}

Plant const kFolderStrangers[] = {
    {"a link to a folder outside",
     [](OwnFolderFixture const& f, stdfs::path const& at) {
         stdfs::create_directory_symlink(f.outside_folder, at);
         return true;
     },
     "is a symbolic link"},
    {"a dangling link",
     [](OwnFolderFixture const& f, stdfs::path const& at) {
         stdfs::create_directory_symlink(f.dir / "outside" / "made.txt", at);
         return true;
     },
     "is a symbolic link"},
    {"a file",
     [](OwnFolderFixture const&, stdfs::path const& at) {
         write_text(at, "a file in the way\n");
         return true;
     },
     "is not a folder"},
    {"another user's folder",
     [](OwnFolderFixture const&, stdfs::path const& at) {
         stdfs::create_directories(at);
         return ::geteuid() != test::kOtherOwner && ::chown(at.c_str(), test::kOtherOwner, test::kOtherOwner) == 0;
     },
     "is not the user's own"},
};

TEST(OwnFiles, AStrangerAtAFoldersNameIsLeftOrMovedAsideAndAnOwnFolderIsTheUsersAlone) {
    for (auto const& c : kFolderStrangers) {
        for (Stranger const stranger : {Stranger::Leave, Stranger::MoveAside}) {
            bool const moves = stranger == Stranger::MoveAside;
            SCOPED_TRACE(std::string(c.name) + (moves ? ", moved aside" : ", left"));
            OwnFolderFixture f;
            stdfs::path const at = f.own / "logs";
            if (!c.plant(f, at)) continue;
            auto const planted = inode_of(at);
            auto opened = open_own_folder(f.handle(), "logs", {.stranger = stranger});
            if (!moves) {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().stranger, c.why);
                EXPECT_EQ(inode_of(at), planted);
            } else {
                ASSERT_TRUE(opened) << opened.error().with_path();
                ASSERT_TRUE(opened->moved_aside);
                EXPECT_EQ(opened->moved_aside->why, c.why);
                EXPECT_EQ(inode_of(opened->moved_aside->to), planted);
                EXPECT_TRUE(opened->created);
                EXPECT_EQ(mode_of(at), 0700u);
            }
            f.expect_outside_as_it_was();
        }
    }

    // A folder an older build left open is tightened; a new one is 0700
    // whatever the umask.
    OwnFolderFixture f;
    stdfs::create_directories(f.own / "older");
    ::chmod((f.own / "older").c_str(), 0755);
    auto older = open_own_folder(f.handle(), "older", {.missing = Missing::Fail});
    ASSERT_TRUE(older) << older.error().with_path();
    EXPECT_FALSE(older->created);
    EXPECT_EQ(mode_of(f.own / "older"), 0700u);
    mode_t const saved = ::umask(0);
    auto fresh = open_own_folder(f.handle(), "fresh");
    ::umask(saved);
    ASSERT_TRUE(fresh) << fresh.error().with_path();
    EXPECT_TRUE(fresh->created);
    EXPECT_EQ(mode_of(f.own / "fresh"), 0700u);
    EXPECT_EQ(fresh->dir.path(), f.own / "fresh");
}

// A replacement of an own file puts the new file at the name whole, where
// nothing or the application's own file stood (its own file gone); a
// stranger there is moved aside whole, answered, and nothing it names changes.
TEST(OwnFiles, AReplacementTakesOnlyAnOwnFilesPlaceAndMovesAStrangerAsideWhole) {
    for (auto const& fs : test::every_fs_personality()) {
        for (auto const& c : kFileStrangers) {
            SCOPED_TRACE(std::string(c.name) + " on " + fs.name);
            OwnFolderFixture f;
            stdfs::path const at = f.own / "state.json";
            if (!c.plant(f, at)) continue;  // not here
            auto const planted = inode_of(at);
            std::vector<MovedAside> moved;
            auto replaced = replace_own_file(f.handle(), "state.json", "new\n", moved, fs.calls);
            ASSERT_TRUE(replaced) << replaced.error().with_path();
            EXPECT_EQ(read_text(at), "new\n");
            EXPECT_EQ(mode_of(at), 0600u);
            ASSERT_EQ(moved.size(), 1u);
            EXPECT_EQ(moved[0].from, at);
            EXPECT_EQ(moved[0].why, c.why);
            EXPECT_TRUE(moved[0].to.filename().string().starts_with("state.json.moved-aside-"));
            EXPECT_EQ(inode_of(moved[0].to), planted);
            f.expect_outside_as_it_was();
            EXPECT_EQ(std::distance(stdfs::directory_iterator(f.own), {}), 2) << "a temporary was left";
        }
    }
    for (auto const& fs : test::every_fs_personality()) {
        SCOPED_TRACE(fs.name);
        OwnFolderFixture f;
        std::vector<MovedAside> moved;
        ASSERT_TRUE(replace_own_file(f.handle(), "state.json", "first\n", moved, fs.calls));
        write_text(f.own / "state.json", "earlier\n");
        ASSERT_TRUE(replace_own_file(f.handle(), "state.json", "second\n", moved, fs.calls));
        EXPECT_EQ(read_text(f.own / "state.json"), "second\n");
        EXPECT_TRUE(moved.empty());
        EXPECT_EQ(std::distance(stdfs::directory_iterator(f.own), {}), 1) << "a temporary was left";
    }
}

// A script the application writes for another program to run: the mode
// asked for, set on the new file whatever the umask, on a new name and over
// an own file alike; a stranger is still moved aside whole.
TEST(OwnFiles, AReplacementOfAGivenModeHasItWhateverTheUmask) {
    mode_t const umask_before = ::umask(077);
    for (auto const& fs : test::every_fs_personality()) {
        SCOPED_TRACE(fs.name);
        OwnFolderFixture f;
        stdfs::path const at = f.own / "hook.sh";
        std::vector<MovedAside> moved;
        for (std::string const text : {"first\n", "second\n"}) {
            auto replaced = replace_own_file(f.handle(), "hook.sh", text, 0755, moved, fs.calls);
            ASSERT_TRUE(replaced) << replaced.error().with_path();
            EXPECT_EQ(read_text(at), text);
            EXPECT_EQ(mode_of(at), 0755u);
        }
        EXPECT_TRUE(moved.empty());
        stdfs::remove(at);
        stdfs::create_symlink(f.outside_file, at);
        ASSERT_TRUE(replace_own_file(f.handle(), "hook.sh", "third\n", 0755, moved, fs.calls));
        EXPECT_EQ(mode_of(at), 0755u);
        ASSERT_EQ(moved.size(), 1u);
        EXPECT_EQ(stdfs::read_symlink(moved[0].to), f.outside_file);
        f.expect_outside_as_it_was();
    }
    ::umask(umask_before);
}

// The name exchanged again and again with a second name of a file of the
// user's elsewhere while the own file is replaced: the file of the user's is
// never written (it loses at most the name that was put at the own file's),
// and nothing is left beside the own file.
TEST(OwnFiles, AReplacementRacedByAnExchangeNeverWritesTheUsersFile) {
    OwnFolderFixture f;
    stdfs::path const at = f.own / "state.json", second = f.dir / "outside" / "second-name";
    stdfs::create_hard_link(f.outside_file, second);
    write_text(at, "earlier\n");
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> swaps{0};
    std::thread racer([&] {
        while (!stop.load()) {
            (void)::renameat2(AT_FDCWD, at.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE);
            ++swaps;
        }
    });
    auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (swaps.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<MovedAside> moved;
    for (int i = 0; i < 200; ++i) {
        auto replaced = replace_own_file(f.handle(), "state.json", "new\n", moved);
        auto refusing = replace_own_file(f.handle(), "state.json", "new\n");
        if (!replaced || !refusing) {
            ADD_FAILURE() << (replaced ? refusing : replaced).error().with_path();
            break;
        }
    }
    stop.store(true);
    racer.join();
    EXPECT_EQ(read_text(f.outside_file), f.text);
    EXPECT_EQ(mode_of(f.outside_file), 0644u);
    EXPECT_TRUE(moved.empty());
    EXPECT_EQ(test::names_in(f.own), std::vector<std::string>{"state.json"}) << "a temporary was left";
}

// A file with another name too (the user's hard-link copy of the folder, as
// `cp -al` makes it) is no stranger: each read reads it as it is, and no
// write reaches the file the other name keeps. An open to write takes it
// into a copy of the application's own first (the same bytes and times, the
// user's alone); a replacement, a move into place and a removal take this name
// alone; on every file system.
TEST(OwnFiles, AFileWithAnotherNameIsReadAsItIsAndNeverWrittenThrough) {
    struct Use {
        char const* name;
        // Uses "state" of the fixture's own folder, the second name of the
        // file outside.
        void (*use)(OwnFolderFixture const& f, FsCalls const& calls);
        std::optional<std::string> then;  // what the own name holds after; none when it is gone
        bool shared;                      // whether it still names the file outside
    };
    static constexpr char kText[] = "the user's own text\n";
    Use const uses[] = {
        {"a read through the folder",
         [](OwnFolderFixture const& f, FsCalls const&) { EXPECT_EQ(read_own_file(f.handle(), "state"), kText); },
         kText, true},
        {"a read by path",
         [](OwnFolderFixture const& f, FsCalls const&) { EXPECT_EQ(read_own_file(f.own / "state"), kText); }, kText,
         true},
        {"an open to read",
         [](OwnFolderFixture const& f, FsCalls const&) {
             auto opened = open_own_file(f.handle(), "state", O_RDONLY, {.missing = Missing::Fail});
             ASSERT_TRUE(opened) << opened.error().with_path();
             EXPECT_FALSE(opened->taken_over);
         },
         kText, true},
        {"an append, strangers left",
         [](OwnFolderFixture const& f, FsCalls const&) {
             auto opened = open_own_file(f.handle(), "state", O_WRONLY | O_APPEND);
             ASSERT_TRUE(opened) << opened.error().with_path();
             EXPECT_TRUE(opened->taken_over);
             EXPECT_FALSE(opened->moved_aside);
             EXPECT_FALSE(opened->created);
             ASSERT_EQ(::write(opened->fd.get(), "more\n", 5), 5);
         },
         std::string(kText) + "more\n", false},
        {"an open to read and write, strangers moved aside",
         [](OwnFolderFixture const& f, FsCalls const&) {
             auto opened = open_own_file(f.handle(), "state", O_RDWR, {.stranger = Stranger::MoveAside});
             ASSERT_TRUE(opened) << opened.error().with_path();
             EXPECT_TRUE(opened->taken_over);
             EXPECT_FALSE(opened->moved_aside);
             ASSERT_EQ(::pwrite(opened->fd.get(), "THE", 3, 0), 3);
         },
         "THE user's own text\n", false},
        {"a copy taken, then none needed",
         [](OwnFolderFixture const& f, FsCalls const& calls) {
             EXPECT_EQ(take_into_own_copy(f.handle(), "state", calls), OwnCopy::Taken);
             EXPECT_EQ(take_into_own_copy(f.handle(), "state", calls), OwnCopy::NotNeeded);
         },
         kText, false},
        {"a replacement, strangers left",
         [](OwnFolderFixture const& f, FsCalls const& calls) {
             auto replaced = replace_own_file(f.handle(), "state", "new\n", calls);
             ASSERT_TRUE(replaced) << replaced.error().with_path();
         },
         "new\n", false},
        {"a replacement, strangers moved aside",
         [](OwnFolderFixture const& f, FsCalls const& calls) {
             std::vector<MovedAside> moved;
             auto replaced = replace_own_file(f.handle(), "state", "new\n", moved, calls);
             ASSERT_TRUE(replaced) << replaced.error().with_path();
             EXPECT_TRUE(moved.empty());
         },
         "new\n", false},
        {"a staged file moved into place",
         [](OwnFolderFixture const& f, FsCalls const& calls) {
             write_text(f.own / "staged", "staged\n");
             std::vector<MovedAside> moved;
             auto placed = move_own_file_into_place(f.handle(), "staged", "state", moved, calls);
             ASSERT_TRUE(placed) << placed.error().with_path();
             EXPECT_TRUE(moved.empty());
         },
         "staged\n", false},
        {"a removal by name",
         [](OwnFolderFixture const& f, FsCalls const&) {
             auto removed = remove_own_file(f.handle(), "state");
             ASSERT_TRUE(removed) << removed.error().text();
             EXPECT_TRUE(removed->removed);
             EXPECT_FALSE(removed->left);
         },
         std::nullopt, false},
    };
    for (auto const& fs : test::every_fs_personality()) {
        for (auto const& c : uses) {
            SCOPED_TRACE(std::string(c.name) + " on " + fs.name);
            OwnFolderFixture f;
            stdfs::path const at = f.own / "state";
            stdfs::create_hard_link(f.outside_file, at);
            struct stat before {};
            ASSERT_EQ(::stat(f.outside_file.c_str(), &before), 0);
            c.use(f, fs.calls);
            f.expect_outside_as_it_was();
            struct stat outside {};
            ASSERT_EQ(::stat(f.outside_file.c_str(), &outside), 0);
            EXPECT_EQ(outside.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(outside.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
            EXPECT_EQ(outside.st_nlink, c.shared ? 2u : 1u);
            if (!c.then) {
                EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(at)));
                EXPECT_TRUE(test::names_in(f.own).empty());
                continue;
            }
            EXPECT_EQ(read_text(at), *c.then);
            EXPECT_EQ(inode_of(at) == inode_of(f.outside_file), c.shared);
            EXPECT_EQ(test::names_in(f.own), std::vector<std::string>{"state"}) << "a temporary was left";
            if (c.shared || *c.then != kText) continue;
            // A copy with nothing written yet stands in for the file whole.
            struct stat copy {};
            ASSERT_EQ(::stat(at.c_str(), &copy), 0);
            EXPECT_EQ(copy.st_mode & 07777, 0600u);
            EXPECT_EQ(copy.st_mtim.tv_sec, before.st_mtim.tv_sec);
            EXPECT_EQ(copy.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        }
    }
}

// A copy that cannot be written whole (the disk full, here a file size
// limit) takes nothing: the open fails with the system's text, the name
// keeps naming the file it shared, and no temporary is left.
TEST(OwnFiles, ACopyThatCannotBeWrittenLeavesTheFileWhereItStood) {
    OwnFolderFixture f;
    stdfs::path const at = f.own / "state";
    stdfs::create_hard_link(f.outside_file, at);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto const old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto opened = open_own_file(f.handle(), "state", O_WRONLY | O_APPEND);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().stranger);
    EXPECT_EQ(opened.error().code, EFBIG);
    EXPECT_EQ(inode_of(at), inode_of(f.outside_file));
    EXPECT_EQ(test::names_in(f.own), std::vector<std::string>{"state"});
    f.expect_outside_as_it_was();
}

// An own file made under a name of its own put in the place of another name:
// the application's own file found there goes, a stranger is moved aside
// whole (never replaced, followed or written), on every file system.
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
            if (test::is_second_name(c)) continue;  // no stranger: the file with another name loses this name alone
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
