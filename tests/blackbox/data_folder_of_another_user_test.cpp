// A start over a data folder that belongs to another user (root's, with
// RAVELTHORN_APP_DATA_DIR naming the user's folder) is refused with one
// FATAL line before it writes anything: the folder stays as the user's run
// left it, a killed run's log with its committed frames among it, and the
// user's next start finds every one of its writes. So is the user's start
// over a folder whose log with committed frames is root's (as a run of
// root's leaves it): the log is never set aside, and once it is the user's
// again every write is there.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/app_info.h"
#include "core/text.h"
#include "json/json.h"
#include "support/build_paths.h"
#include "support/harness.h"
#include "support/process_limit.h"
#include "support/temp_dir.h"
#include "support/tree_snapshot.h"

namespace ravel::test {
namespace {

namespace fs = std::filesystem;

// A limit that never binds: the user's instance runs as a user of its own.
constexpr rlim_t kRoomy = 4096;

// Every entry below root, as tree_snapshot has it, with its mode and owner.
std::map<std::string, std::string> entries_with_owners(fs::path const& root) {
    auto out = tree_snapshot(root);
    for (auto& [rel, entry] : out) {
        struct stat st {};
        if (::lstat((root / rel).c_str(), &st) == 0)
            entry += fmt::format(" (mode {:o}, owner {}, {} name(s))", st.st_mode, st.st_uid, st.st_nlink);
    }
    return out;
}

// A user of its own (run as root, which gives the user's folders to it),
// and a data folder the user started once, whose next run saved three
// guides and was killed with them in the log.
struct DataFolderOfAnotherUser : ::testing::Test {
    std::optional<uid_t> user = unused_user();
    std::vector<std::string> launcher;
    TempDir programs;
    std::optional<fs::path> headless;
    TempDir dir;
    fs::path const data = dir / "data";
    fs::path const home = dir / "home";

    void SetUp() override {
        if (!user) GTEST_SKIP() << "needs root, to run the user's instance as another user";
        launcher = as_user_under_limit(*user, kRoomy, kRoomy);
        if (launcher.empty()) GTEST_SKIP() << "needs util-linux's prlimit and setpriv";
        headless = runnable_by(*user, build_program("ravelthorn-headless"), {"ravelthorn-hook", "ravelthorn-run-gate"},
                               programs.path());
        if (!headless) GTEST_SKIP() << "the build's programs cannot be run by another user";
        fs::create_directories(data);
        fs::create_directories(home);
        ASSERT_TRUE(hand_over(dir.path(), *user));
        {
            Harness first(as_the_user());
            ASSERT_EQ(first.close_and_wait(), 0) << first.stderr_text();
        }
        Harness h(as_the_user());
        for (int n = 1; n <= 3; ++n) {
            auto const saved = h.call("save_guide", {{"projectPath", fmt::format("/p/{}", n)}, {"dataJson", "mine"}});
            ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        }
        EXPECT_EQ(h.signal_and_wait(SIGKILL), 128 + SIGKILL);
        ASSERT_TRUE(fs::file_size(data / "ravelthorn.db-wal") > 0);
    }
    Harness::Options as_the_user() const {
        return {.data_dir = data, .home = home, .executable = *headless, .launcher = launcher};
    }
    // The user's next start finds the three guides.
    void expect_every_guide() {
        Harness h(as_the_user());
        for (int n = 1; n <= 3; ++n)
            EXPECT_EQ(h.call("load_guide", {{"projectPath", fmt::format("/p/{}", n)}})["ok"]["dataJson"], "mine") << n;
        EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
};

TEST_F(DataFolderOfAnotherUser, ARunAsRootIsRefusedAndTheUsersNextStartSeesAllItsWrites) {
    auto const before = entries_with_owners(dir.path());

    TempDir roots;
    fs::path const root_home = roots / "home";
    auto const run = run_harness_once({{"RAVELTHORN_APP_DATA_DIR", data.string()},
                                       {"HOME", root_home.string()},
                                       {"XDG_DATA_HOME", (root_home / ".local/share").string()},
                                       {"XDG_STATE_HOME", (root_home / ".local/state").string()},
                                       {"XDG_CONFIG_HOME", (root_home / ".config").string()}},
                                      "");
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, fmt::format("FATAL: Cannot use data directory {}: it belongs to another user (uid {}). "
                                           "Nothing was changed; start the application as that user.\n",
                                           debug_quote(data.native()), *user));
    EXPECT_EQ(entries_with_owners(dir.path()), before)
        << testing::PrintToString(changed_entries(entries_with_owners(dir.path()), before));
    EXPECT_FALSE(fs::exists(root_home / ".local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log"));
    expect_every_guide();
}

TEST_F(DataFolderOfAnotherUser, ALogOfRootsWithCommittedFramesIsNeverSetAsideAndTheUsersStartStops) {
    fs::path const log = data / "ravelthorn.db-wal";
    ASSERT_EQ(::chown(log.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(log.c_str(), 0600), 0);
    auto const before = entries_with_owners(data);

    Harness::Options refused = as_the_user();
    refused.wait_ready = false;
    Harness h(refused);
    EXPECT_EQ(h.wait_exit(std::chrono::seconds(30)), 1);
    EXPECT_NE(h.stderr_text().find(fmt::format(
                  "FATAL: Cannot initialize database at {}: SQLite's file {} belongs to another user (uid 0) and holds "
                  "what its database needs. Nothing was changed; the database can be opened once the file is the "
                  "user's again.\n",
                  debug_quote((data / "ravelthorn.db").native()), debug_quote(log.native()))),
              std::string::npos)
        << h.stderr_text();
    EXPECT_EQ(entries_with_owners(data), before)
        << testing::PrintToString(changed_entries(entries_with_owners(data), before));

    ASSERT_EQ(::chown(log.c_str(), *user, *user), 0);
    expect_every_guide();
}

}  // namespace
}  // namespace ravel::test
