/*
 * Checks a signature that tells whether the files of a workspace have changed. Files are collected
 * by a walk that leaves out dependency and build folders and links, and the result is a short text
 * hashed from them. The tests compare signatures before and after a change, or between two equal
 * trees.
 */
#include "run_modes/build_signature.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/siphash.h"
#include "support/temp_dir.h"

namespace ravel::run_modes {
namespace {

namespace fs = std::filesystem;

// A small project: sources, an excluded dependency folder in two letter
// cases, and links that must not count.
struct SignatureTree {
    test::TempDir dir;
    fs::path root = dir / "project";
    SignatureTree() {
        test::write_text(root / "src/main.cpp", "int main() {}\n");
        test::write_text(root / "a.txt", "a");
        test::write_text(root / "node_modules/dep/index.js", "x");
        test::write_text(root / "Build/out.o", "o");
        fs::create_symlink(root / "a.txt", root / "link-to-file");
        fs::create_directory_symlink(root / "src", root / "link-to-dir");
        // Modification times feed the signature, so the two counted files get fixed ones;
        // otherwise two trees built a moment apart would differ.
        fs::last_write_time(root / "a.txt", fs::file_time_type(std::chrono::seconds(1'700'000'000)));
        fs::last_write_time(root / "src/main.cpp", fs::file_time_type(std::chrono::seconds(1'700'000'000)));
    }
    std::string signature() const { return workspace_build_signature(root.string()); }
};

TEST(BuildSignatureTest, ChangesWithTheCollectedFilesOnly) {
    SignatureTree t;
    std::string const before = t.signature();
    // Three characters of prefix and sixteen hex digits.
    ASSERT_EQ(before.size(), 19u);
    EXPECT_TRUE(before.starts_with("fs:"));
    EXPECT_EQ(t.signature(), before);

    test::write_text(t.root / "node_modules/dep/index.js", "changed");
    test::write_text(t.root / "Build/out.o", "changed");
    EXPECT_EQ(t.signature(), before) << "excluded folders count";

    fs::remove(t.root / "link-to-file");
    EXPECT_EQ(t.signature(), before) << "a link counted";
    // The same name now belongs to a regular file, so it counts.
    test::write_text(t.root / "link-to-file", "now a file");
    std::string const with_file = t.signature();
    EXPECT_NE(with_file, before);

    // One second later with the same content: the time alone changes the signature.
    fs::last_write_time(t.root / "a.txt", fs::file_time_type(std::chrono::seconds(1'700'000'001)));
    EXPECT_NE(t.signature(), with_file) << "a touched file is a change";
}

TEST(BuildSignatureTest, SameRelativeFilesGiveTheSameSignatureAnywhere) {
    SignatureTree a;
    SignatureTree b;
    EXPECT_EQ(a.signature(), b.signature());
    EXPECT_EQ(workspace_build_signature((a.root / "..").string()).size(), 19u);
    // A file or a missing path gives an empty text in place of a signature.
    EXPECT_EQ(workspace_build_signature((a.root / "a.txt").string()), "");
    EXPECT_EQ(workspace_build_signature((a.root / "missing").string()), "");
}

TEST(BuildSignatureTest, AnEmptyFolderHashesTheCountAlone) {
    test::TempDir dir;
    // For an empty folder the hashed input is a count of zero in eight bytes, with nothing after
    // it.
    std::string zero(8, '\0');
    EXPECT_EQ(workspace_build_signature(dir.path().string()), fmt::format("fs:{:016x}", siphash(zero, 0, 0, 1, 3)));
}

TEST(BuildSignatureTest, TheWalkIsDepthFirstInByteOrder) {
    test::TempDir dir;
    // B precedes a because capitals have lower byte values. The folder a is walked before a.txt
    // because names are compared per level; as whole strings, a.txt would precede a/b, since '.'
    // sorts below '/'.
    test::write_text(dir / "a.txt", "");
    test::write_text(dir / "a/b", "");
    test::write_text(dir / "B", "");
    std::vector<fs::path> files;
    collect_signature_files(dir.path(), dir.path(), files);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename(), "B");
    EXPECT_EQ(files[1], dir / "a/b");
    EXPECT_EQ(files[2].filename(), "a.txt");
}

}  // namespace
}  // namespace ravel::run_modes
