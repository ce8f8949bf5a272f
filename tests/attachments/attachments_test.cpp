/*
 * Saves pasted images into a project's attachments folder, keeps that folder in .gitignore, purges
 * old files and reads files back for preview. Most tests work on a real temporary project and
 * check the files on disk as well as the returned values or error texts. Several set up a hostile
 * or broken situation first, such as symbolic links, a process killed in mid-write or a full
 * volume, and then check that earlier content survived. Saving also updates the ignore list, so
 * the two are tested together in places.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "attachments/attachments.h"
#include "core/fs.h"
#include "support/file_size_limit.h"
#include "support/small_volume.h"
#include "support/stranded_temporaries.h"
#include "support/temp_dir.h"
#include "support/warning_capture.h"

namespace ravel::attachments {
namespace {

using test::TempDir;
// 20971520 bytes, or 20 MiB, as the refusal message for an oversized image spells out.
constexpr std::size_t kLimit = static_cast<std::size_t>(kAttachmentSizeLimit);

// The filler is no real PNG, so a successful save also shows that the content is not inspected.
std::vector<std::uint8_t> bytes(std::size_t n) { return std::vector<std::uint8_t>(n, 7); }

// The entries of a folder.
std::size_t entries_in(std::filesystem::path const& dir) {
    // Counts direct children of any kind, hidden files and leftover temporaries included, without
    // descending into subfolders.
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()));
}

// The paths are built from dir, so dir must be declared first. Only the project folder is created
// up front; the attachments folder is absent until a save or a test makes it.
struct AttachmentsTest : ::testing::Test {
    TempDir dir;
    std::filesystem::path project = dir / "project";
    std::filesystem::path folder = project / ".ravelthorn" / "attachments";
    void SetUp() override { std::filesystem::create_directories(project); }
    // The marker tells a file that cannot be read from one that is empty.
    std::string gitignore() { return read_file(project / ".gitignore").value_or("<none>"); }
    // Sets the modification time back, since age is judged by that time and a test cannot wait for
    // days.
    void age(std::filesystem::path const& file, std::chrono::seconds by) {
        auto t = std::filesystem::file_time_type::clock::now() - by;
        std::filesystem::last_write_time(file, t);
    }
};

TEST_F(AttachmentsTest, APastedImageIsSavedUnderItsLastNameComponent) {
    // Exactly the limit is still accepted; one byte more is refused at the end of this test.
    auto saved = save_clipboard_image_inner(project, bytes(kLimit), "sub/shot.png");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->file_path, (folder / "shot.png").string());
    // The result keeps the name as it was given, while the path on disk uses its last component
    // only.
    EXPECT_EQ(saved->file_name, "sub/shot.png");
    EXPECT_EQ(saved->file_size, kLimit);
    EXPECT_EQ(saved->mime_type, "image/png");
    EXPECT_TRUE(saved->is_image);
    EXPECT_EQ(gitignore(), ".ravelthorn/\n");

    auto again = save_clipboard_image_inner(project, bytes(3), "shot.jpg/");
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->mime_type, "image/png");  // whatever the name says
    // Saving under a taken name replaces the file: 5 bytes remain, not the 20 MiB written first.
    ASSERT_TRUE(save_clipboard_image_inner(project, bytes(5), "shot.png"));
    EXPECT_EQ(std::filesystem::file_size(folder / "shot.png"), 5u);  // replaced

    // Two dots are refused anywhere in the name, even where they are no path component. A
    // backslash is refused as well, although it is an ordinary character in a Linux file name.
    struct Case {
        std::string name;
        std::string error;
    } const refused[] = {
        {"", "Invalid filename"},
        {"..", "Invalid filename"},
        {"a..b.png", "Filename contains invalid characters"},
        {"back\\slash.png", "Filename contains invalid characters"},
    };
    for (auto const& c : refused) EXPECT_EQ(save_clipboard_image_inner(project, bytes(1), c.name).error(), c.error) << c.name;
    EXPECT_EQ(save_clipboard_image_inner(project, bytes(kLimit + 1), "big.png").error(),
              "Image too large: 20971521 bytes (max 20971520 bytes)");
    // The size check leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "big.png"));
}

TEST_F(AttachmentsTest, TheIgnoreLineIsAddedOnce) {
    // A line matches only as a whole, ignoring spaces around it, so the name without its slash
    // does not count. Text that does not end in a newline gets one first; an empty file falls
    // under this too and so starts with a blank line.
    struct Case {
        char const* name;
        std::optional<std::string> before;
        std::string after;
    } const cases[] = {
        {"no file", std::nullopt, ".ravelthorn/\n"},
        {"already there with spaces", "node_modules/\n  .ravelthorn/  \n", "node_modules/\n  .ravelthorn/  \n"},
        {"last line without a newline", "dist", "dist\n.ravelthorn/\n"},
        {"empty file", "", "\n.ravelthorn/\n"},
        {"the folder without the slash", ".ravelthorn\n", ".ravelthorn\n.ravelthorn/\n"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that does not exist is no error, so the first round passes here as well.
        std::filesystem::remove(project / ".gitignore");
        if (c.before) test::write_text(project / ".gitignore", *c.before);
        ensure_gitignore(project);
        EXPECT_EQ(gitignore(), c.after);
    }
}

// Repository content must not redirect where attachments are written or
// purged: a linked program folder, a linked attachments folder, a linked
// .gitignore, or a link at the file's own name.
TEST_F(AttachmentsTest, LinksInTheProjectNeverRedirectWritesOrPurges) {
    auto outside = dir / "outside";
    std::filesystem::create_directories(outside / "attachments");
    test::write_text(outside / "attachments" / "victim.txt", "keep\n");
    // At 400 days the file is far past the one-day limit used below, so a purge that followed the
    // link would delete it.
    age(outside / "attachments" / "victim.txt", std::chrono::hours(24 * 400));
    std::filesystem::create_directory_symlink(outside, project / ".ravelthorn");
    // The refusal names the component that is the link, here the outer folder and in the next
    // round the inner one.
    std::string const refusal = "Attachments folder is not a plain directory: " + (project / ".ravelthorn").string();
    EXPECT_EQ(save_clipboard_image_inner(project, bytes(1), "x.png").error(), refusal);
    EXPECT_EQ(cleanup_old_attachments_inner(project, 1).error(), refusal);
    EXPECT_TRUE(std::filesystem::exists(outside / "attachments" / "victim.txt"));
    EXPECT_FALSE(std::filesystem::exists(outside / "attachments" / "x.png"));

    // This removes the link itself, not the folder it points to, so the victim file stays for the
    // next rounds.
    std::filesystem::remove(project / ".ravelthorn");
    std::filesystem::create_directories(project / ".ravelthorn");
    std::filesystem::create_directory_symlink(outside / "attachments", folder);
    EXPECT_EQ(cleanup_old_attachments_inner(project, 1).error(),
              "Attachments folder is not a plain directory: " + folder.string());
    EXPECT_TRUE(std::filesystem::exists(outside / "attachments" / "victim.txt"));

    std::filesystem::remove(folder);
    std::filesystem::create_directories(folder);
    // Now both folders are real and only the target name is a link. The save must fail and leave
    // the linked file unchanged.
    std::filesystem::create_symlink(outside / "attachments" / "victim.txt", folder / "x.png");
    EXPECT_FALSE(save_clipboard_image_inner(project, bytes(1), "x.png"));
    EXPECT_EQ(read_file(outside / "attachments" / "victim.txt").value_or(""), "keep\n");

    test::WarningCapture warnings;
    // Creating the link throws if the name is taken, so this step also depends on the refused
    // saves above having written no .gitignore.
    std::filesystem::create_symlink(outside / "attachments" / "victim.txt", project / ".gitignore");
    // The outcome is visible only in the files and the captured warning, which is why the capture
    // starts before this call.
    ensure_gitignore(project);
    EXPECT_EQ(read_file(outside / "attachments" / "victim.txt").value_or(""), "keep\n");
    EXPECT_NE(warnings.text().find("symbolic link"), std::string::npos);
}

// A save killed while it writes (the process stopped by the system at an
// exact byte) leaves the earlier attachment of that name, and a rewrite of
// ".gitignore" killed the same way leaves the user's ignore list; the next
// save sweeps the temporaries and does its work.
TEST_F(AttachmentsTest, AKilledSaveLeavesTheEarlierImageAndTheIgnoreList) {
    std::filesystem::create_directories(folder);
    std::string const old_image(100000, 'i');
    std::string ignore_list;
    // The list has to be longer than the 50000-byte limit used below, otherwise its rewrite would
    // finish before the kill.
    for (int i = 0; ignore_list.size() < 100000; ++i) ignore_list += "build-" + std::to_string(i) + "/\n";
    test::write_text(folder / "shot.png", old_image);
    test::write_text(project / ".gitignore", ignore_list);

    // Getting SIGXFSZ back proves that the size limit stopped the write, rather than the save
    // finishing or returning an error.
    EXPECT_EQ(test::run_killed_past_file_size(
                  50000, [&] { (void)save_clipboard_image_inner(project, bytes(400000), "shot.png"); }),
              SIGXFSZ);
    // Comparing inside EXPECT_TRUE keeps 100000 characters out of the failure output.
    EXPECT_TRUE(read_file(folder / "shot.png").value_or("") == old_image);
    // The new content was going into a temporary beside the target, so the kill strands that file
    // and never touches the old image.
    EXPECT_EQ(test::stranded_temporaries_in(folder), 1u);
    EXPECT_EQ(test::run_killed_past_file_size(50000, [&] { ensure_gitignore(project); }), SIGXFSZ);
    EXPECT_TRUE(gitignore() == ignore_list);
    EXPECT_EQ(test::stranded_temporaries_in(project), 1u);

    // One save clears both leftovers: it sweeps its own folder, and by updating the ignore list it
    // sweeps the project folder too.
    ASSERT_TRUE(save_clipboard_image_inner(project, bytes(5), "shot.png"));
    EXPECT_EQ(std::filesystem::file_size(folder / "shot.png"), 5u);
    EXPECT_TRUE(gitignore() == ignore_list + ".ravelthorn/\n");
    EXPECT_EQ(entries_in(folder), 1u);
    EXPECT_EQ(test::stranded_temporaries_in(project), 0u);
}

// On a volume with a few KiB left the save fails with the system's text and
// the earlier attachment stays; so does the ignore list, whose rewrite fails
// with a warning only.
TEST(AttachmentsDisk, AFullDiskLeavesTheEarlierImageAndTheIgnoreList) {
    // The fixture is not used because the project has to live on the small volume.
    TempDir dir;
    test::SmallVolume volume(dir / "vol", 256 * 1024);
    // Where the volume cannot be mounted the test is skipped, not failed.
    if (!volume.mounted()) GTEST_SKIP() << volume.why_unmounted();
    auto const project = volume.path() / "project";
    auto const folder = project / ".ravelthorn" / "attachments";
    test::write_text(folder / "shot.png", std::string(1100, 'i'));
    test::write_text(project / ".gitignore", "dist/\n");
    // 512 KiB cannot fit on a 256 KiB volume, however little of it is in use.
    EXPECT_EQ(save_clipboard_image_inner(project, bytes(512 * 1024), "shot.png").error(),
              "No space left on device (os error 28)");
    EXPECT_EQ(read_file(folder / "shot.png").value_or(""), std::string(1100, 'i'));
    // Unlike a killed save, one that fails with an error removes its own temporary.
    EXPECT_EQ(entries_in(folder), 1u);

    // The failed save gave its space back, so the volume is filled completely to make even the
    // short ignore list fail.
    volume.fill_leaving(0);
    test::WarningCapture warnings;
    ensure_gitignore(project);
    // The list still lacks the program's line, so the failed save above had not added it either.
    EXPECT_EQ(read_file(project / ".gitignore").value_or(""), "dist/\n");
    EXPECT_NE(warnings.text().find("Failed to update .gitignore: No space left on device (os error 28)"),
              std::string::npos)
        << warnings.text();
    EXPECT_EQ(entries_in(project), 2u);  // ".gitignore" and ".ravelthorn"
}

TEST_F(AttachmentsTest, OldAttachmentsArePurgedAndOnlyRemovalsCount) {
    EXPECT_EQ(cleanup_old_attachments_inner(project, 1).value(), 0u);  // no folder yet
    std::filesystem::create_directories(folder / "old-dir");
    for (auto const& name : {"old.png", "older.png", "fresh.png"}) test::write_text(folder / name, "x");
    // 49 hours is one hour past the two-day limit used below, close enough to catch a wrong unit
    // or rounding.
    age(folder / "old.png", std::chrono::hours(49));
    age(folder / "older.png", std::chrono::hours(24 * 30));
    age(folder / "old-dir", std::chrono::hours(24 * 30));
    // Three entries are old enough, but the folder among them is neither removed nor counted,
    // which leaves 2.
    EXPECT_EQ(cleanup_old_attachments_inner(project, 2).value(), 2u);
    EXPECT_TRUE(std::filesystem::exists(folder / "fresh.png"));
    EXPECT_TRUE(std::filesystem::exists(folder / "old-dir"));
    EXPECT_EQ(cleanup_old_attachments_inner(project, 0).value(), 1u);  // everything modified before now
}

TEST_F(AttachmentsTest, FileInfoAndPreviewBytes) {
    // Every file holds the same three bytes, so the type can only come from the extension, whose
    // letter case is ignored. Without a known extension the type is the generic binary one.
    struct Case {
        char const* name;
        char const* mime;
        bool image;
    } const cases[] = {
        {"PHOTO.JPG", "image/jpeg", true}, {"notes.markdown", "text/plain", false},
        {"view.jsx", "text/typescript", false}, {"Makefile", "application/octet-stream", false},
        {"data.bin", "application/octet-stream", false},
    };
    for (auto const& c : cases) {
        test::write_text(dir / c.name, "abc");
        auto info = get_file_info((dir / c.name).string());
        ASSERT_TRUE(info) << info.error();
        EXPECT_EQ(info->mime_type, c.mime) << c.name;
        EXPECT_EQ(info->is_image, c.image) << c.name;
        EXPECT_EQ(info->file_name, c.name);
        EXPECT_EQ(info->file_size, 3u);
    }
    EXPECT_EQ(read_file_bytes((dir / "data.bin").string()).value(), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
    std::string const missing = (dir / "missing").string();
    EXPECT_EQ(get_file_info(missing).error(), "File not found: " + missing);
    EXPECT_EQ(read_file_bytes(missing).error(), "File not found: " + missing);

    test::write_text(dir / "big.bin", std::string(kLimit + 1, 'x'));
    EXPECT_EQ(read_file_bytes((dir / "big.bin").string()).error(), "File too large for preview");
    // Cutting the file by one byte brings it to exactly the limit, which is still readable.
    std::filesystem::resize_file(dir / "big.bin", kLimit);
    EXPECT_EQ(read_file_bytes((dir / "big.bin").string()).value().size(), kLimit);

    // A FIFO would block a plain read forever; a device never ends.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_file_bytes((dir / "fifo").string()).error(), "Not a regular file: " + (dir / "fifo").string());
    EXPECT_EQ(read_file_bytes("/dev/zero").error(), "Not a regular file: /dev/zero");
    // Asking for information, unlike reading, accepts a FIFO and reports a size of 0.
    EXPECT_EQ(get_file_info((dir / "fifo").string())->file_size, 0u);
}

}  // namespace
}  // namespace ravel::attachments
