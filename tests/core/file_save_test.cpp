// The save of a user's file: whole or not at all, and the file keeps what an
// in-place write kept of it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/dir_handle.h"
#include "core/file_save.h"
#include "support/file_modes.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace stdfs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// Runs saves through one folder handle against an existing script, a new name and three entries
// that are no regular file, then counts the folder's entries, so each step relies on what the
// earlier ones left there.
TEST(FileSave, KeepsModeAndOwnerAndRefusesWhatIsNoFile) {
    TempDir dir;
    write_text(dir / "script.sh", "old");
    ::chmod((dir / "script.sh").c_str(), 0751);
    // Giving a file to another owner takes root, so for other users the owner checks are skipped
    // and only the mode is checked.
    bool const root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir / "script.sh").c_str(), 4321, 4321), 0);
    }
    stdfs::create_directories(dir / "folder");
    write_text(dir / "target.txt", "kept");
    stdfs::create_symlink(dir / "target.txt", dir / "link");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto handle = DirHandle::open(dir.path());
    ASSERT_TRUE(handle);

    ASSERT_TRUE(save_file(*handle, "script.sh", "new"));
    EXPECT_EQ(read_text(dir / "script.sh"), "new");
    EXPECT_EQ(test::mode_of(dir / "script.sh"), 0751u);
    if (root) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / "script.sh").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 4321u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    // The mode asked for a new file is cut by the umask: 0664 without the bits of 022 gives 0644.
    mode_t const umask_before = ::umask(022);
    ASSERT_TRUE(save_file(*handle, "fresh.txt", "fresh", 0664));
    ::umask(umask_before);
    EXPECT_EQ(test::mode_of(dir / "fresh.txt"), 0644u);

    struct Refusal {
        char const* name;
        FsError::Kind kind;
        int code;
    } const refusals[] = {
        {"folder", FsError::Kind::System, EISDIR},
        {"link", FsError::Kind::Link, ELOOP},
        {"fifo", FsError::Kind::System, ENOTSUP},
    };
    for (auto const& r : refusals) {
        SCOPED_TRACE(r.name);
        auto saved = save_file(*handle, r.name, "x");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().kind, r.kind);
        EXPECT_EQ(saved.error().code, r.code);
    }
    // The refused save through the link must not have reached the file it names.
    EXPECT_EQ(read_text(dir / "target.txt"), "kept");
    EXPECT_TRUE(stdfs::is_symlink(dir / "link"));
    // Nothing but the entries the test made.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto const& e : stdfs::directory_iterator(dir.path())) ++entries;
    // The six are script.sh, folder, target.txt, link, fifo and fresh.txt; a temporary left by a
    // save, refused or not, would make it seven.
    EXPECT_EQ(entries, 6u);
}

}  // namespace
}  // namespace ravel
