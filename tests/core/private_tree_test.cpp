#include "core/private_tree.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/file_modes.h"
#include "support/other_owner.h"
#include "support/temp_dir.h"

// Making a folder private: modes below it lose their group and other bits,
// and no link is ever followed to something outside, nor a file changed that
// has a name outside too.

namespace ravel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_text;

using test::mode_of;

void file_with_mode(fs::path const& path, mode_t mode) {
    write_text(path, "private");
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// An installation as an older build and a 022 umask left it, with links out
// to files and a folder that belong to no one's data folder.
struct OldInstallation {
    TempDir dir;
    fs::path data = dir / "data";
    fs::path outside = dir / "outside";

    OldInstallation() {
        fs::create_directories(data / "project-context/v1/abc");
        fs::create_directories(outside / "folder");
        file_with_mode(data / "ravelthorn.db", 0644);
        file_with_mode(data / "ravelthorn.db-wal", 0664);
        file_with_mode(data / "hook.sh", 0755);
        file_with_mode(data / "settings.json", 0600);
        file_with_mode(data / "project-context/v1/abc/store.db", 0666);
        file_with_mode(outside / "canary", 0644);
        file_with_mode(outside / "folder/inner", 0644);
        file_with_mode(outside / "linked-twice", 0644);
        fs::create_symlink(outside / "canary", data / "link-to-file");
        fs::create_hard_link(outside / "linked-twice", data / "project-context/v1/second-name");
        fs::create_symlink(outside / "folder", data / "project-context/link-to-folder");
        EXPECT_EQ(::mkfifo((data / "pipe").c_str(), 0666 & ~0022), 0);
        ::chmod((data / "pipe").c_str(), 0644);
        ::chmod(data.c_str(), 0755);
        ::chmod((data / "project-context").c_str(), 0775);
        ::chmod((data / "project-context/v1").c_str(), 0755);
    }
};

TEST(PrivateTree, TakesGroupAndOtherBitsOffAndFollowsNoLink) {
    OldInstallation old;
    auto const report = tighten_private_tree(old.data);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    // What is not the application's alone is named, and left.
    std::map<std::string, std::string> left;
    for (auto const& entry : report.left) left[entry.path.lexically_relative(old.dir.path()).string()] = entry.why;
    EXPECT_EQ(left, (std::map<std::string, std::string>{
                        {"data/link-to-file", "is a symbolic link"},
                        {"data/pipe", "is not a regular file or a folder"},
                        {"data/project-context/link-to-folder", "is a symbolic link"},
                        {"data/project-context/v1/second-name", "has another name too"},
                    }));
    struct Expected {
        char const* path;
        mode_t mode;
    } const expected[] = {
        {"data", 0700},
        {"data/ravelthorn.db", 0600},
        {"data/ravelthorn.db-wal", 0600},
        {"data/hook.sh", 0700},  // the owner's own bits stay
        {"data/settings.json", 0600},
        {"data/project-context", 0700},
        {"data/project-context/v1", 0700},
        {"data/project-context/v1/abc", 0700},
        {"data/project-context/v1/abc/store.db", 0600},
        {"data/pipe", 0644},  // not a file the walk changes
        {"outside/canary", 0644},
        {"outside/folder", 0755},
        {"outside/folder/inner", 0644},
        {"outside/linked-twice", 0644},
    };
    for (auto const& e : expected) {
        SCOPED_TRACE(e.path);
        EXPECT_EQ(mode_of(old.dir / e.path), e.mode);
    }
    EXPECT_EQ(report.tightened, 8u);
    // A second walk finds nothing left to do.
    EXPECT_EQ(tighten_private_tree(old.data).tightened, 0u);
}

TEST(PrivateTree, OnlyTheNamedEntriesWhenNamed) {
    OldInstallation old;
    std::string_view const own[] = {"ravelthorn.db", "project-context", "missing.log", "../outside", "link-to-file"};
    auto const report = tighten_private_tree(old.data, own);
    EXPECT_TRUE(report.problems.empty()) << report.problems.front();
    EXPECT_EQ(mode_of(old.data), 0700u);
    EXPECT_EQ(mode_of(old.data / "ravelthorn.db"), 0600u);
    EXPECT_EQ(mode_of(old.data / "project-context/v1/abc/store.db"), 0600u);
    EXPECT_EQ(mode_of(old.data / "ravelthorn.db-wal"), 0664u);  // not named
    EXPECT_EQ(mode_of(old.data / "hook.sh"), 0755u);
    EXPECT_EQ(mode_of(old.outside / "canary"), 0644u);  // named, but a link
    EXPECT_EQ(mode_of(old.outside), 0755u);               // not a single name
}

// A folder to make private that is itself a link (a log folder a user
// pointed at another program's logs, or at the home) is neither changed nor
// walked, and is named; nor is a folder or file of another user's.
TEST(PrivateTree, ALinkedFolderAndAnotherUsersEntriesAreLeftAsTheyAre) {
    OldInstallation old;
    fs::path const linked = old.dir / "linked";
    fs::create_directory_symlink(old.outside, linked);
    std::string_view const own[] = {"canary", "folder"};
    for (auto const& report : {tighten_private_tree(linked), tighten_private_tree(linked, own)}) {
        EXPECT_TRUE(report.problems.empty()) << report.problems.front();
        EXPECT_EQ(report.tightened, 0u);
        ASSERT_EQ(report.left.size(), 1u);
        EXPECT_EQ(report.left[0].path, linked);
        EXPECT_EQ(report.left[0].why, "is a symbolic link");
    }
    EXPECT_FALSE(ensure_private_directory(linked));
    EXPECT_EQ(mode_of(old.outside), 0755u);
    EXPECT_EQ(mode_of(old.outside / "canary"), 0644u);
    EXPECT_EQ(mode_of(old.outside / "folder"), 0755u);
    EXPECT_EQ(mode_of(old.outside / "folder/inner"), 0644u);

    file_with_mode(old.data / "theirs.db", 0644);
    if (::geteuid() == test::kOtherOwner || ::chown((old.data / "theirs.db").c_str(), test::kOtherOwner, 0) != 0)
        GTEST_SKIP() << "cannot give a file to another user";
    std::string_view const theirs[] = {"theirs.db"};
    auto const report = tighten_private_tree(old.data, theirs);
    ASSERT_EQ(report.left.size(), 1u);
    EXPECT_EQ(report.left[0].why, "is not the user's own");
    EXPECT_EQ(mode_of(old.data / "theirs.db"), 0644u);
}

TEST(PrivateTree, ReportsWhatItCannotChange) {
    TempDir dir;
    auto const missing = tighten_private_tree(dir / "nowhere");
    ASSERT_EQ(missing.problems.size(), 1u);
    EXPECT_NE(missing.problems[0].find("nowhere: "), std::string::npos) << missing.problems[0];

    // A folder the walk cannot open is named and the rest still done.
    fs::create_directories(dir / "data/locked");
    file_with_mode(dir / "data/locked/file", 0644);
    file_with_mode(dir / "data/file", 0644);
    ASSERT_EQ(::chmod((dir / "data/locked").c_str(), 0), 0);
    if (::access((dir / "data/locked").c_str(), R_OK) == 0) GTEST_SKIP() << "running with every access right";
    auto const report = tighten_private_tree(dir / "data");
    EXPECT_EQ(mode_of(dir / "data/file"), 0600u);
    ::chmod((dir / "data/locked").c_str(), 0700);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_NE(report.problems[0].find("locked: "), std::string::npos) << report.problems[0];
}

TEST(PrivateTree, EnsurePrivateDirectoryCreatesOrTightens) {
    TempDir dir;
    ASSERT_TRUE(ensure_private_directory(dir / "a/b"));
    EXPECT_EQ(mode_of(dir / "a/b"), 0700u);
    fs::create_directories(dir / "c");
    ::chmod((dir / "c").c_str(), 0755);
    ASSERT_TRUE(ensure_private_directory(dir / "c"));
    EXPECT_EQ(mode_of(dir / "c"), 0700u);
    write_text(dir / "file", "x");
    EXPECT_FALSE(ensure_private_directory(dir / "file"));
}

}  // namespace
}  // namespace ravel
