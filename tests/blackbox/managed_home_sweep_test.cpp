#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "support/harness.h"
#include "support/stranded_temporaries.h"
#include "support/sync.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// Sets the modification time of path (not following a link) to seconds ago.
void age(fs::path const& path, int seconds) {
    timeval now{};
    ::gettimeofday(&now, nullptr);
    timeval times[2] = {{now.tv_sec - seconds, 0}, {now.tv_sec - seconds, 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// The private Claude homes a crashed run left in the temporary directory are
// removed once the start-up garbage collection has run; a home something
// changed in recently, and entries that only look like homes, stay.
TEST(ManagedHomeSweep, StrandedHomesGoAfterTheStartUpCollection) {
    TempDir dir;
    fs::path const tmp = dir / "tmp";
    fs::create_directories(tmp);
    fs::path const stranded = tmp / "ravelthorn-managed-claude-Ab3dE9";
    fs::path const busy = tmp / "ravelthorn-managed-claude-Zz0yY1";
    fs::path const plain_file = tmp / "ravelthorn-managed-claude-file01";
    fs::path const short_name = tmp / "ravelthorn-managed-claude";
    for (fs::path const& d : {stranded / ".claude", busy / ".claude", short_name}) fs::create_directories(d);
    write_text(stranded / ".claude" / ".credentials.json", "{}");
    write_text(busy / ".claude.json", "{}");
    write_text(plain_file, "not a home");
    for (fs::path const& p : {stranded / ".claude" / ".credentials.json", stranded / ".claude", stranded,
                              busy / ".claude", busy, plain_file, short_name})
        age(p, 2 * 3600);
    age(busy / ".claude.json", 300);  // changed five minutes ago

    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"TMPDIR", tmp.string()}}});
    EXPECT_TRUE(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(stranded); }, std::chrono::seconds(30)));
    EXPECT_TRUE(fs::exists(busy / ".claude.json"));
    EXPECT_TRUE(fs::exists(plain_file));
    EXPECT_TRUE(fs::exists(short_name));
    EXPECT_EQ(h.close_and_wait(), 0);
}

// In a temporary folder every user may write without the sticky bit, a
// neighbour renamed two folders of the user's (each with files) to names the
// start-up sweeps take: a stranded temporary's and a managed home's. The
// start sweeps the application's private temporaries folder instead, and the
// user's folders stay whole.
TEST(ManagedHomeSweep, NothingIsSweptInATemporaryFolderOthersMayRearrange) {
    TempDir dir;
    fs::path const tmp = dir / "tmp";
    fs::create_directories(tmp);
    ::chmod(tmp.c_str(), 0777);
    fs::path const private_tmp = dir / "data" / "temporary";
    fs::create_directories(private_tmp);
    ::chmod((dir / "data").c_str(), 0700);
    ::chmod(private_tmp.c_str(), 0700);
    fs::path const own_home = private_tmp / "ravelthorn-managed-claude-Ab3dE9";
    fs::path const own_temporary = private_tmp / stranded_temporary_name("index", 999999);
    fs::path const renamed[] = {tmp / stranded_temporary_name("users-project", 999999),
                                tmp / "ravelthorn-managed-claude-usr777"};
    for (fs::path const& folder : {own_home, own_temporary, renamed[0], renamed[1]}) {
        write_text(folder / "notes.txt", "the user's notes");
        age(folder / "notes.txt", 2 * 3600);
        age(folder, 2 * 3600);
    }

    Harness h({.data_dir = dir / "data", .home = dir / "home", .env = {{"TMPDIR", tmp.string()}}});
    EXPECT_TRUE(h.call("frontend_ready", {{"startupSessionRecoveryComplete", true}}).contains("ok"));
    EXPECT_TRUE(eventually([&] { return !fs::exists(own_home) && !fs::exists(own_temporary); },
                           std::chrono::seconds(30)));
    for (fs::path const& folder : renamed) EXPECT_EQ(read_text(folder / "notes.txt"), "the user's notes") << folder;
    EXPECT_EQ(h.close_and_wait(), 0);
}

}  // namespace
}  // namespace ravel::test
