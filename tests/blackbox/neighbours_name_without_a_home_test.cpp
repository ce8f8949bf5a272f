// A user the system knows no home of (no passwd entry, HOME unset, as
// containers that run an arbitrary uid have it) keeps the worktrees' lock in
// the private folder "ravelthorn-{uid}" of the shared temporary folder, a name
// any local user can take first. A neighbour's folder open to all, file or
// named pipe there never stops the start: the start is ready, the uses that
// need the worktrees' lock are refused with a line that says another user
// holds that name, and the neighbour's entry stays as it is.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "json/json.h"
#include "support/build_paths.h"
#include "support/harness.h"
#include "support/neighbours_entries.h"
#include "support/other_owner.h"
#include "support/process_limit.h"
#include "support/temp_dir.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

TEST(NeighboursNameWithoutAHome, TheStartIsReadyAndOnlyTheWorktreeUsesAreRefused) {
    std::optional<uid_t> const user = unused_user();
    if (!user) GTEST_SKIP() << "needs root, to run the user's instance as another user";
    std::vector<std::string> launcher = as_user_under_limit(*user, kRoomy, kRoomy);
    if (launcher.empty()) GTEST_SKIP() << "needs util-linux's prlimit and setpriv";
    TempDir programs;
    auto const headless =
        runnable_by(*user, build_program("ravelthorn-headless"), {"ravelthorn-hook", "ravelthorn-run-gate"},
                    programs.path());
    if (!headless) GTEST_SKIP() << "the build's programs cannot be run by another user";
    TempDir dir;
    fs::path const data = dir / "data";
    fs::path const tmp = dir / "tmp";
    fs::create_directories(data);
    fs::create_directories(tmp);
    ASSERT_TRUE(hand_over(dir.path(), *user));
    ASSERT_EQ(::lchown(tmp.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
    // No home: the launcher clears what the harness sets and what this
    // process has.
    launcher.push_back("/usr/bin/env");
    for (char const* name : {"HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR", "RAVELTHORN_HOME"}) {
        launcher.push_back("-u");
        launcher.push_back(name);
    }
    launcher.push_back("TMPDIR=" + tmp.string());
    fs::path const name = tmp / fmt::format("ravelthorn-{}", *user);

    fs::path const users_folder = dir / "users-folder";
    fs::path const users_file = dir / "users-file";
    fs::path const never = dir / "never-made";
    fs::create_directory(users_folder);
    write_text(users_file, "the user's\n");
    for (auto const& c : kNeighboursEntries) {
        SCOPED_TRACE(c.name);
        fs::remove_all(name);
        ASSERT_TRUE(c.plant(name, users_folder, users_file, never));
        struct ::stat planted {};
        ASSERT_EQ(::lstat(name.c_str(), &planted), 0);

        Harness h({.data_dir = data, .executable = *headless, .launcher = launcher});
        auto const listed = h.call("list_crashed_sessions");
        std::string const line = fmt::format(
            "Could not lock worktree lifecycle: {} {}: another user (uid {}) holds that name", name.string(), c.why,
            kOtherOwner);
        EXPECT_NE(listed.dump().find(line), std::string::npos) << listed.dump();
        EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();

        struct ::stat now {};
        ASSERT_EQ(::lstat(name.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, planted.st_ino);
        EXPECT_EQ(now.st_mode, planted.st_mode);
        EXPECT_EQ(now.st_uid, planted.st_uid);
        EXPECT_EQ(now.st_mtim.tv_sec, planted.st_mtim.tv_sec);
        EXPECT_EQ(now.st_mtim.tv_nsec, planted.st_mtim.tv_nsec);
        if (S_ISDIR(planted.st_mode)) EXPECT_TRUE(fs::is_empty(name));
        EXPECT_FALSE(fs::exists(never));
        EXPECT_TRUE(fs::is_empty(users_folder));
    }
}

}  // namespace
}  // namespace ravel::test
