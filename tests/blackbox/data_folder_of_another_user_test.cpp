// A start over a data folder that belongs to another user (root's, with
// RAVELTHORN_APP_DATA_DIR naming the user's folder) is refused with one
// FATAL line before it writes anything: the folder stays as the user's run
// left it, a killed run's log with its committed frames among it, and the
// user's next start finds every one of its writes. So is the user's start
// over a folder whose log with committed frames is root's (as a run of
// root's leaves it): the log is never set aside, and once it is the user's
// again every write is there. So is root's start with the user's HOME:
// every folder a start writes (the data folder wherever its data comes
// from, the log's, the window state's, the worktrees') is judged before any
// is written, and nothing in the user's tree is moved or made.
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

// What a user's tree may hold of the application's, made as root and then
// given to the user.
enum class UsersTree { FormerFolder, LogAndWindowState, Nothing };

// The user's home with what tree asks; the former identifier's folder holds
// a database with a guide, as a start of the former build left it.
void make_users_home(fs::path const& home, UsersTree tree) {
    fs::create_directories(home);
    fs::path const share = home / ".local/share", state = home / ".local/state";
    if (tree == UsersTree::FormerFolder) {
        TempDir elsewhere;
        Harness h({.data_dir = share / std::string(kFormerAppIdentifier), .home = elsewhere / "home"});
        auto const saved = h.call("save_guide", {{"projectPath", "/p/1"}, {"dataJson", "mine"}});
        EXPECT_TRUE(saved.contains("ok")) << saved.dump();
        EXPECT_EQ(h.close_and_wait(), 0) << h.stderr_text();
    }
    if (tree == UsersTree::LogAndWindowState) {
        write_text(state / std::string(kAppIdentifier) / "logs/ravelthorn.log", "the user's log\n");
        write_text(share / std::string(kAppIdentifier) / "window-state.json",
                   R"({"x": 1, "y": 2, "width": 800, "height": 600, "maximized": false})");
    }
}

// The user's HOME with the XDG folders below it, no data folder named.
std::map<std::string, std::string> users_environment(fs::path const& home) {
    return {{"HOME", home.string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"XDG_STATE_HOME", (home / ".local/state").string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_CACHE_HOME", (home / ".cache").string()}};
}

std::string refusal(std::string_view what, fs::path const& path, std::string const& why) {
    return fmt::format("FATAL: Cannot use {} {}: {}. Nothing was changed; start the application as that user.\n",
                       what, debug_quote(path.native()), why);
}

// Root with the user's HOME and XDG folders and no data folder of its own,
// the user's data still in the former identifier's folder: the folder is
// judged where it stands, before it would be moved, and nothing is moved.
TEST(RootWithTheUsersHome, RootWithTheUsersHomeMovesNoFormerFolderAndWritesNothingThere) {
    auto const user = unused_user();
    if (!user) GTEST_SKIP() << "needs root, to give the home folder to another user";
    TempDir dir;
    fs::path const home = dir / "home";
    make_users_home(home, UsersTree::FormerFolder);
    write_text(home / ".local/state" / std::string(kAppIdentifier) / "logs/ravelthorn.log", "the user's log\n");
    ASSERT_TRUE(hand_over(home, *user));
    auto const before = entries_with_owners(home);

    auto const run = run_harness_once(users_environment(home), "", {"RAVELTHORN_APP_DATA_DIR", "RAVELTHORN_HOME"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(run.stderr_text, refusal("data directory", home / ".local/share" / std::string(kFormerAppIdentifier),
                                       fmt::format("it belongs to another user (uid {})", *user)));
    EXPECT_EQ(entries_with_owners(home), before)
        << testing::PrintToString(changed_entries(entries_with_owners(home), before));
}

// Root with a data folder of its own but the user's HOME: whatever the
// user's tree holds, the start names the first folder of the user's it
// would write and writes nothing, in the user's tree or its own folder.
TEST(RootWithTheUsersHome, RootWithItsOwnDataFolderButTheUsersHomeWritesNothingIntoTheUsersTree) {
    auto const user = unused_user();
    if (!user) GTEST_SKIP() << "needs root, to give the home folder to another user";
    struct Case {
        char const* name;
        UsersTree tree;
        bool users_xdg;  ///< the XDG folders the user's too, else root's own
        char const* what;
        char const* folder;  ///< the folder named, below the home
        bool missing;        ///< missing, it would be made in the home
    };
    Case const cases[] = {
        {"the former identifier's folder", UsersTree::FormerFolder, true, "data directory",
         ".local/share/com.ravelthorn.app", false},
        {"the user's log and window state", UsersTree::LogAndWindowState, true, "log directory",
         ".local/state/dev.ravelthorn.desktop/logs", false},
        {"nothing of the application's", UsersTree::Nothing, true, "log directory",
         ".local/state/dev.ravelthorn.desktop/logs", true},
        {"nothing, root's own XDG folders", UsersTree::Nothing, false, "worktrees directory", ".ravelthorn", true},
    };
    ASSERT_EQ(std::string(kFormerAppIdentifier), "com.ravelthorn.app");
    ASSERT_EQ(std::string(kAppIdentifier), "dev.ravelthorn.desktop");
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir, roots;
        fs::path const home = dir / "home";
        make_users_home(home, c.tree);
        ASSERT_TRUE(hand_over(home, *user));
        auto const before = entries_with_owners(home);
        auto env = c.users_xdg ? users_environment(home) : users_environment(roots / "home");
        env["HOME"] = home.string();
        env["RAVELTHORN_APP_DATA_DIR"] = (roots / "data").string();

        auto const run = run_harness_once(env, "", {"RAVELTHORN_HOME"});
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.stdout_text, "");
        fs::path const folder = home / c.folder;
        std::string const why =
            c.missing ? fmt::format("it would be made in {}, which belongs to another user (uid {})",
                                    debug_quote(home.native()), *user)
                      : fmt::format("it belongs to another user (uid {})", *user);
        EXPECT_EQ(run.stderr_text, refusal(c.what, folder, why));
        EXPECT_EQ(entries_with_owners(home), before)
            << testing::PrintToString(changed_entries(entries_with_owners(home), before));
        EXPECT_FALSE(fs::exists(roots / "data"));
    }
}

}  // namespace
}  // namespace ravel::test
