// A start over a data folder that belongs to another user (root's, with
// RAVELTHORN_APP_DATA_DIR naming the user's folder) is refused with one
// FATAL line before it writes anything: the folder stays as the user's run
// left it, a killed run's log with its committed frames among it, and the
// user's next start finds every one of its writes.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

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

TEST(DataFolderOfAnotherUser, ARunAsRootIsRefusedAndTheUsersNextStartSeesAllItsWrites) {
    auto const user = unused_user();
    if (!user) GTEST_SKIP() << "needs root, to run the user's instance as another user";
    auto const launcher = as_user_under_limit(*user, kRoomy, kRoomy);
    if (launcher.empty()) GTEST_SKIP() << "needs util-linux's prlimit and setpriv";
    TempDir programs;
    auto const headless = runnable_by(*user, build_program("ravelthorn-headless"),
                                      {"ravelthorn-hook", "ravelthorn-run-gate"}, programs.path());
    if (!headless) GTEST_SKIP() << "the build's programs cannot be run by another user";

    TempDir dir;
    fs::path const data = dir / "data";
    fs::path const home = dir / "home";
    fs::create_directories(data);
    fs::create_directories(home);
    ASSERT_TRUE(hand_over(dir.path(), *user));
    Harness::Options const as_the_user{
        .data_dir = data, .home = home, .executable = *headless, .launcher = launcher};
    {
        Harness h(as_the_user);
        for (int n = 1; n <= 3; ++n) {
            auto const saved = h.call("save_guide", {{"projectPath", fmt::format("/p/{}", n)}, {"dataJson", "mine"}});
            ASSERT_TRUE(saved.contains("ok")) << saved.dump();
        }
        EXPECT_EQ(h.signal_and_wait(SIGKILL), 128 + SIGKILL);
    }
    ASSERT_TRUE(fs::file_size(data / "ravelthorn.db-wal") > 0);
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

    Harness h(as_the_user);
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(h.call("load_guide", {{"projectPath", fmt::format("/p/{}", n)}})["ok"]["dataJson"], "mine") << n;
    EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
}

}  // namespace
}  // namespace ravel::test
