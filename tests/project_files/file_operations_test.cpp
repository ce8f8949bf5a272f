/*
 * Checks the file calls of a project against real files: each test builds a temporary folder,
 * makes its calls, then looks at both the returned value or error text and what is left on disk.
 * Names with an embedded NUL, refusals and exact messages are covered beside the plain successes.
 * Two tests break a write midway, by a file size limit and by a full volume, to show that the old
 * content survives. The tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "project_files/file_operations.h"
#include "support/file_modes.h"
#include "support/file_size_limit.h"
#include "support/small_volume.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"

namespace ravel::project_files {
namespace {

namespace fs = std::filesystem;
using test::names_in;
using test::read_text;
using test::TempDir;
using test::write_text;

// Whether the file holds exactly text (a mismatch of large texts is not printed).
bool holds(fs::path const& file, std::string const& text) { return read_text(file) == text; }

// The copy's name puts " copy" before the last extension and then counts from 2. A leading dot
// starts no extension, so .env becomes ".env copy", and only the last dot splits a.tar.gz.
TEST(FileOperations, DuplicateNames) {
    struct Case {
        std::string original;
        std::vector<std::string> existing;
        std::string want;  // name of the copy, or the error
    };
    // One unnumbered copy plus the numbers 2 to 101 make 101 taken names, enough for the call to
    // give up instead of trying 102.
    std::vector<std::string> hundred_and_one = {"notes copy.txt"};
    for (int n = 2; n <= 101; ++n) hundred_and_one.push_back("notes copy " + std::to_string(n) + ".txt");
    Case const cases[] = {
        {"notes.txt", {}, "notes copy.txt"},
        {"notes.txt", {"notes copy.txt"}, "notes copy 2.txt"},
        {"Makefile", {}, "Makefile copy"},
        {".env", {}, ".env copy"},
        {"a.tar.gz", {}, "a.tar copy.gz"},
        {"notes.txt", hundred_and_one, "Too many copies exist"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.original + " with " + std::to_string(c.existing.size()) + " copies");
        TempDir dir;
        // Mode 0750 has execute bits that a newly created file does not get by default, so the
        // permission check below passes only if the copy takes over the original's mode.
        write_text(dir / c.original, "content");
        ::chmod((dir / c.original).c_str(), 0750);
        for (auto const& e : c.existing) write_text(dir / e, "older");
        // Counted before the call, as a refusal must leave the folder as it was: 102 entries in
        // the last case, the original and its 101 copies.
        auto before = std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator());
        auto copied = duplicate_file_inner((dir / c.original).string());
        if (c.want == "Too many copies exist") {
            EXPECT_EQ(copied.error(), c.want);
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), before);
            continue;
        }
        ASSERT_TRUE(copied) << copied.error();
        EXPECT_EQ(*copied, (dir / c.want).string());
        EXPECT_EQ(read_text(dir / c.want), "content");
        EXPECT_EQ(fs::status(dir / c.want).permissions(), fs::status(dir / c.original).permissions());
    }
    TempDir dir;
    fs::create_directories(dir / "folder");
    EXPECT_EQ(duplicate_file_inner((dir / "folder").string()).error(), "Can only duplicate files, not directories");
    // The explicit lengths keep the NUL inside the strings; 24 is the 21 bytes of the message
    // start plus the 3 of the name. The name comes back whole in the error, not cut at the NUL.
    EXPECT_EQ(duplicate_file_inner(std::string("a\0b", 3)).error(), std::string("File does not exist: a\0b", 24));
}

TEST(FileOperations, CreateWriteAndReadRoundTrip) {
    TempDir dir;
    // None of a, b and c exists yet: creating the file also makes its parent folders.
    auto deep = (dir / "a/b/c/new.txt").string();
    ASSERT_TRUE(create_file_inner(deep));
    EXPECT_EQ(read_file_content(deep), "");
    EXPECT_EQ(create_file_inner(deep).error(), "File already exists: " + deep);
    EXPECT_EQ(create_file_inner((dir / "a").string()).error(), "File already exists: " + (dir / "a").string());
    EXPECT_EQ(create_directory_inner((dir / "a").string()).error(), "Already exists: " + (dir / "a").string());
    EXPECT_EQ(create_directory_inner(std::string("x\0", 2)).error(), "Invalid directory path");
    ASSERT_TRUE(create_directory_inner((dir / "x/y/z").string()));
    EXPECT_TRUE(fs::is_directory(dir / "x/y/z"));

    ASSERT_TRUE(write_file_content_inner(deep, "hello"));
    EXPECT_EQ(read_file_content(deep), "hello");
    ASSERT_TRUE(write_file_content_inner(deep, ""));
    EXPECT_EQ(read_file_content(deep), "");
    auto fresh = (dir / "m/n/fresh.txt").string();
    ASSERT_TRUE(write_file_content_inner(fresh, "ü"));
    EXPECT_EQ(read_text(fresh), "ü");
}

TEST(FileOperations, ReadLimitsAndKinds) {
    TempDir dir;
    write_text(dir / "exact", std::string(1048576, 'a'));
    // The limit is inclusive: 1048576 bytes are read, one more is refused, and the message gives
    // the actual size.
    write_text(dir / "over", std::string(1048577, 'a'));
    // The bytes 0xff and 0xfe occur in no valid UTF-8 text, so the read has to fail rather than
    // hand on broken text.
    write_text(dir / "bad", "\xff\xfe");
    EXPECT_EQ(read_file_content((dir / "exact").string())->size(), 1048576u);
    EXPECT_EQ(read_file_content((dir / "over").string()).error(), "File too large: 1048577 bytes (max 1048576 bytes)");
    EXPECT_EQ(read_file_content((dir / "bad").string()).error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file_content(dir.path().string()).error(), "Not a file: " + dir.path().string());
    EXPECT_EQ(read_file_content((dir / "none").string()).error(), "File not found: " + (dir / "none").string());
}

// A link is deleted or renamed as the link: the folder or file it points to,
// here outside the project, is never touched.
TEST(FileOperations, LinksAreHandledAsLinks) {
    TempDir dir;
    write_text(dir / "outside/keep.txt", "precious");
    write_text(dir / "project/real.txt", "r");
    fs::create_directories(dir / "project/sub");
    fs::create_symlink(dir / "outside", dir / "project/linked-folder");
    fs::create_symlink(dir / "outside/keep.txt", dir / "project/linked-file");

    fs::create_symlink(dir / "outside", dir / "project/slashed-link");
    // A trailing slash makes path lookup follow the link into the folder behind it, so the call
    // has to drop the slash to remove the link and not the folder outside.
    ASSERT_TRUE(delete_file_inner((dir / "project/slashed-link").string() + "/"));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "project/slashed-link")));
    ASSERT_TRUE(delete_file_inner((dir / "project/linked-folder").string()));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir / "project/linked-folder")));
    EXPECT_EQ(read_text(dir / "outside/keep.txt"), "precious");

    // The link is built from the full path of its target, so it still resolves after moving one
    // folder deeper. Its new name is moved-link; keep.txt, the target's name, must not turn up in
    // sub.
    ASSERT_TRUE(rename_file_inner((dir / "project/linked-file").string(), (dir / "project/sub/moved-link").string()));
    EXPECT_TRUE(fs::is_symlink(dir / "project/sub/moved-link"));
    EXPECT_EQ(read_text(dir / "project/sub/moved-link"), "precious");
    EXPECT_TRUE(fs::exists(dir / "outside/keep.txt"));
    EXPECT_FALSE(fs::exists(dir / "project/sub/keep.txt"));
}

TEST(FileOperations, DeleteAndRenameRefusals) {
    TempDir dir;
    write_text(dir / "tree/a/b.txt", "b");
    write_text(dir / "one.txt", "1");
    write_text(dir / "two.txt", "2");
    EXPECT_EQ(delete_file_inner((dir / "none").string()).error(), "Path does not exist: " + (dir / "none").string());
    ASSERT_TRUE(delete_file_inner((dir / "tree").string()));
    EXPECT_FALSE(fs::exists(dir / "tree"));

    auto one = (dir / "one.txt").string(), two = (dir / "two.txt").string();
    // The plain POSIX rename replaces an existing file silently, so the refusal needs a check of
    // its own, and two.txt must keep its "2".
    EXPECT_EQ(rename_file_inner(one, two).error(), "Destination already exists: " + two);
    EXPECT_EQ(read_text(two), "2");
    EXPECT_EQ(rename_file_inner((dir / "none").string(), two).error(), "Source does not exist: " + (dir / "none").string());
    // Unlike creating and saving, renaming makes no missing parent folders.
    EXPECT_EQ(rename_file_inner(one, (dir / "missing/x.txt").string()).error(),
              "Destination directory does not exist: " + (dir / "missing").string());
    EXPECT_FALSE(fs::exists(dir / "missing"));
    // A dangling link at the destination is not replaced either.
    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A check that follows links would find nothing at the end of this one and let the rename go
    // ahead.
    EXPECT_EQ(rename_file_inner(one, (dir / "dangling").string()).error(),
              "Destination already exists: " + (dir / "dangling").string());
    EXPECT_EQ(read_text(one), "1");
    EXPECT_EQ(rename_file_inner(std::string("a\0", 2), two).error(), "Invalid file path");
    ASSERT_TRUE(rename_file_inner(one, (dir / "renamed.txt").string()));
    EXPECT_EQ(read_text(dir / "renamed.txt"), "1");
}

// A write killed while it writes (its process stopped by the system at an
// exact byte) leaves the old file and a temporary of its own; the next write
// in that folder takes the temporary away and does its work as if nothing had
// happened: a duplicate takes the same name again.
TEST(FileOperations, AWriteKilledMidwayLeavesTheOldFileAndTheNextOneSweepsUp) {
    // Twice the 50000 byte limit set below, so that even a copy of the old text is cut off before
    // it is complete.
    std::string const old_text(100000, 'o');
    struct Case {
        char const* name;
        std::function<void(fs::path const&)> killed;  // writes past the limit
        std::function<void(fs::path const&)> again;   // the repeated call, checked
        std::vector<std::string> after;
    } const cases[] = {
        {"a save over the file",
         [](fs::path const& d) { (void)write_file_content_inner((d / "notes.txt").string(), std::string(400000, 'n')); },
         [](fs::path const& d) {
             ASSERT_TRUE(write_file_content_inner((d / "notes.txt").string(), "third"));
             EXPECT_EQ(read_text(d / "notes.txt"), "third");
         },
         {"notes.txt"}},
        {"a duplicate", [](fs::path const& d) { (void)duplicate_file_inner((d / "notes.txt").string()); },
         [&](fs::path const& d) {
             // The name has no number: the killed attempt had not yet taken "notes copy.txt",
             // since its bytes went to the temporary.
             EXPECT_EQ(duplicate_file_inner((d / "notes.txt").string()), (d / "notes copy.txt").string());
             EXPECT_TRUE(holds(d / "notes copy.txt", old_text));
         },
         {"notes copy.txt", "notes.txt"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_text(dir / "notes.txt", old_text);
        // The kernel sends SIGXFSZ when a write goes past the file size limit. Expecting that
        // signal proves that the call died while writing and did not return early with an error.
        EXPECT_EQ(test::run_killed_past_file_size(50000, [&] { c.killed(dir.path()); }), SIGXFSZ);
        EXPECT_TRUE(holds(dir / "notes.txt", old_text));
        // Two names, of which one is a stranded temporary: the other is notes.txt, and no
        // half-written copy stands under a final name.
        EXPECT_EQ(names_in(dir.path()).size(), 2u);
        EXPECT_EQ(test::stranded_temporaries_in(dir.path()), 1u);
        c.again(dir.path());
        EXPECT_EQ(names_in(dir.path()), c.after);
    }
}

// On a volume with a few KiB left a save or a copy fails with the system's
// text and leaves the old file, and nothing else, behind.
TEST(FileOperations, AFullDiskLeavesTheOldFile) {
    TempDir dir;
    test::SmallVolume volume(dir / "vol", 64 * 1024);
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    std::string const old_text(1100, 'o');
    write_text(volume.path() / "notes.txt", old_text);
    EXPECT_EQ(write_file_content_inner((volume.path() / "notes.txt").string(), std::string(256 * 1024, 'n')).error(),
              "No space left on device (os error 28)");
    EXPECT_TRUE(holds(volume.path() / "notes.txt", old_text));
    // One 40 KiB file fits, two would need 80 KiB: the copy has to run out of space.
    write_text(volume.path() / "big.bin", std::string(40 * 1024, 'b'));
    EXPECT_EQ(duplicate_file_inner((volume.path() / "big.bin").string()).error(), "No space left on device (os error 28)");
    EXPECT_EQ(names_in(volume.path()), (std::vector<std::string>{"big.bin", "notes.txt"}));
}

// A save replaces the file whole and keeps what an in-place write kept: its
// mode, and a link that leads to it (the link's target is written).
TEST(FileOperations, ASaveKeepsTheModeAndWritesThroughALink) {
    TempDir dir;
    write_text(dir / "run.sh", "old");
    ::chmod((dir / "run.sh").c_str(), 0750);
    fs::create_symlink(dir / "run.sh", dir / "link.sh");
    // Replacing a file whole puts a new file under its name. Done on the path as given, that would
    // turn link.sh into a plain file and leave run.sh at "old", so the link must be resolved
    // first.
    ASSERT_TRUE(write_file_content_inner((dir / "link.sh").string(), "#!/bin/sh\n"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.sh"));
    EXPECT_EQ(read_text(dir / "run.sh"), "#!/bin/sh\n");
    EXPECT_EQ(test::mode_of(dir / "run.sh"), 0750u);
    EXPECT_EQ(write_file_content_inner(dir.path().string(), "x").error(), "Is a directory (os error 21)");
    // A dangling link is neither saved nor created through: the new file
    // would lie wherever the link points.
    fs::create_symlink(dir / "elsewhere.txt", dir / "dangling");
    std::string const dangling = (dir / "dangling").string();
    EXPECT_EQ(write_file_content_inner(dangling, "x").error(), dangling + " is a symbolic link");
    EXPECT_EQ(create_file_inner(dangling).error(), "File already exists: " + dangling);
    EXPECT_FALSE(fs::exists(dir / "elsewhere.txt"));
}

TEST(FileOperations, OpenableCheck) {
    TempDir dir;
    EXPECT_TRUE(validate_openable_path(dir.path().string()));
    EXPECT_EQ(validate_openable_path(std::string("a\0", 2)).error(), "Invalid file path");
    EXPECT_EQ(validate_openable_path((dir / "x").string()).error(), "File not found: " + (dir / "x").string());
}

}  // namespace
}  // namespace ravel::project_files
