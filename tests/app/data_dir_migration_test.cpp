#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/data_dir_migration.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

struct Migration : ::testing::Test {
    TempDir dir;
    std::vector<std::string> printed;
    std::function<void(std::string const&)> print = [this](std::string const& l) { printed.push_back(l); };
};

TEST_F(Migration, RenamesWhenTheTargetIsFree) {
    write_text(dir / "old/ravelthorn.db", "db");
    migrate_legacy_dir(dir / "old", dir / "new", print);
    EXPECT_FALSE(fs::exists(dir / "old"));
    EXPECT_EQ(read_text(dir / "new/ravelthorn.db"), "db");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "[migration] Moving data from \"" + (dir / "old").string() + "\" to \"" +
                              (dir / "new").string() + "\"");
}

TEST_F(Migration, LeavesBothAloneWhenTheTargetExists) {
    write_text(dir / "old/a", "1");
    write_text(dir / "new/b", "2");
    migrate_legacy_dir(dir / "old", dir / "new", print);
    EXPECT_TRUE(fs::exists(dir / "old/a"));
    EXPECT_FALSE(fs::exists(dir / "new/a"));
    EXPECT_TRUE(printed.empty());
}

TEST_F(Migration, CopyKeepsLinksAsLinks) {
    write_text(dir / "src/sub/file.txt", "x");
    fs::create_symlink("sub/file.txt", dir / "src/link");
    fs::create_symlink("/nonexistent/target", dir / "src/dangling");
    fs::create_directory(dir / "dst");
    auto const from = DirHandle::open(dir / "src");
    auto const to = DirHandle::open(dir / "dst");
    ASSERT_TRUE(from && to);
    ASSERT_TRUE(copy_dir_all(*from, *to));
    EXPECT_EQ(read_text(dir / "dst/sub/file.txt"), "x");
    EXPECT_TRUE(fs::is_symlink(dir / "dst/link"));
    EXPECT_EQ(fs::read_symlink(dir / "dst/link"), "sub/file.txt");
    EXPECT_TRUE(fs::is_symlink(dir / "dst/dangling"));
}

// A source on another file system makes the rename fail, so the copy runs.
struct CrossDevice : Migration {
    std::optional<TempDir> other;
    void SetUp() override {
        struct stat a {}, b {};
        if (::stat("/dev/shm", &b) != 0 || ::stat(dir.path().c_str(), &a) != 0 || a.st_dev == b.st_dev)
            GTEST_SKIP() << "no second file system";
        ::setenv("TMPDIR", "/dev/shm", 1);
        other.emplace();
        ::unsetenv("TMPDIR");
    }
};

TEST_F(CrossDevice, CopiesThenRemovesTheSource) {
    write_text(other->path() / "old/data/ravelthorn.db", "db");
    migrate_legacy_dir(other->path() / "old", dir / "new", print);
    EXPECT_EQ(read_text(dir / "new/data/ravelthorn.db"), "db");
    EXPECT_FALSE(fs::exists(other->path() / "old"));
    ASSERT_EQ(printed.size(), 2u);
    EXPECT_TRUE(printed[1].starts_with("[migration] rename failed ("));
    EXPECT_TRUE(printed[1].ends_with("), trying copy fallback"));
}

// Once copied, only what is the application's own goes from the old data
// directory: a second name of a file outside, another user's file and a link
// stay as they are, and are told.
TEST_F(CrossDevice, TheRemovalOfTheSourceLeavesWhatIsNoneOfItsOwn) {
    for (auto const kind : {test::StrangerKind::SecondName, test::StrangerKind::OtherUsersFile,
                            test::StrangerKind::Link}) {
        SCOPED_TRACE(test::describe(kind));
        fs::remove_all(other->path() / "old");
        fs::remove_all(dir / "new");
        printed.clear();
        write_text(other->path() / "old/data/ravelthorn.db", "db");
        auto stranger = test::plant_stranger(kind, other->path() / "old/data/kept", other->path() / "outside");
        if (!stranger) continue;  // not here
        migrate_legacy_dir(other->path() / "old", dir / "new", print);
        EXPECT_EQ(read_text(dir / "new/data/ravelthorn.db"), "db");
        EXPECT_TRUE(test::stands_as_planted(*stranger));
        EXPECT_FALSE(fs::exists(other->path() / "old/data/ravelthorn.db"));
        ASSERT_FALSE(printed.empty());
        EXPECT_TRUE(printed.back().starts_with("[migration] Left \"" + (other->path() / "old/data/kept").string()))
            << printed.back();
    }
}

// A folder of the user's that appears at the new name while the copy runs
// is never replaced, not even an empty one: the copy moves into place only while nothing stands
// there, else it goes and the legacy folder stays in use.
TEST_F(CrossDevice, AFolderThatAppearsAtTheTargetMeanwhileStays) {
    for (int i = 0; i < 2000; ++i) write_text(other->path() / "old/data" / ("f" + std::to_string(i)), "x");
    fs::path const target = dir / "new";
    std::atomic<bool> planted{false};
    std::thread user([&] {
        // As soon as the copy has begun beside the target.
        auto const deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            for (auto const& e : fs::directory_iterator(dir.path(), ec))
                if (e.path().filename().string().starts_with("new.migrating-")) {
                    planted = fs::create_directory(target);
                    return;
                }
        }
    });
    migrate_legacy_dir(other->path() / "old", target, print);
    user.join();
    ASSERT_TRUE(planted) << "the copy was never seen beside the target";
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target)) << "the copy was moved in over the user's folder";
    EXPECT_EQ(read_text(other->path() / "old/data/f0"), "x");
    for (auto const& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with("new.migrating-")) << "left behind: " << e.path();
    ASSERT_FALSE(printed.empty());
    EXPECT_TRUE(printed.back().starts_with("WARNING: Could not migrate data directory: ")) << printed.back();
}

TEST_F(CrossDevice, FailedCopyLeavesNoPartialTargetAndKeepsTheSource) {
    write_text(other->path() / "old/a.txt", "a");
    // A FIFO cannot be copied as a regular file; the copy stops there.
    ASSERT_EQ(::mkfifo((other->path() / "old/zz-fifo").c_str(), 0600), 0);
    migrate_legacy_dir(other->path() / "old", dir / "new", print);
    EXPECT_FALSE(fs::exists(dir / "new"));
    for (auto const& e : fs::directory_iterator(dir.path())) ADD_FAILURE() << "left behind: " << e.path();
    EXPECT_EQ(read_text(other->path() / "old/a.txt"), "a");
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_TRUE(printed[2].starts_with("WARNING: Could not migrate data directory: "));
    EXPECT_TRUE(printed[2].ends_with(". Old data remains at \"" + (other->path() / "old").string() + "\""));
}

}  // namespace
}  // namespace ravel
