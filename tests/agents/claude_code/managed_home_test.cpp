#include "agents/claude_code/managed_home.h"

#include <dirent.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "support/other_owner.h"
#include "support/rearranging_neighbour.h"
#include "support/scoped_env.h"
#include "support/stranded_temporaries.h"
#include "support/strangers.h"
#include "support/temp_dir.h"

namespace ravel::agents::claude_code {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

mode_t mode_of(fs::path const& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets a path's modification time (without following a link).
void set_mtime(fs::path const& p, std::chrono::system_clock::time_point t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    timeval times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
}

struct ManagedHomeTest : ::testing::Test {
    test::TempDir dir;
    fs::path user = dir / "user";
    std::optional<std::string> saved_tmpdir;

    void SetUp() override {
        if (char const* t = std::getenv("TMPDIR")) saved_tmpdir = t;
        fs::create_directories(dir / "tmp");
        ::setenv("TMPDIR", (dir / "tmp").c_str(), 1);
        fs::create_directories(user / ".claude");
    }
    void TearDown() override {
        if (saved_tmpdir)
            ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
};

TEST_F(ManagedHomeTest, OnlyTheTwoLoginRecordsAreCopiedPrivately) {
    std::string const credentials = R"({"claudeAiOauth": {"accessToken": "a", "n": [1, 2]}, "other": 1})";
    test::write_text(user / ".claude" / ".credentials.json", credentials);
    test::write_text(user / ".claude.json", R"({"oauthAccount":{"email":"e"},"mcpServers":{"x":{}}})");
    fs::path home_path;
    {
        auto home = prepare_managed_claude_home(user);
        ASSERT_TRUE(home) << home.error().message();
        home_path = home->path();
        EXPECT_EQ(home_path.parent_path(), dir / "tmp");
        EXPECT_TRUE(test::temporary_made_for(home_path.filename().native(), kManagedHomePrefix));
        EXPECT_EQ(mode_of(home_path), 0700u);
        EXPECT_EQ(mode_of(home_path / ".claude"), 0700u);
        EXPECT_EQ(test::read_text(home_path / ".claude" / ".credentials.json"),
                  R"({"claudeAiOauth":{"accessToken":"a","n":[1,2]}})");
        EXPECT_EQ(mode_of(home_path / ".claude" / ".credentials.json"), 0600u);
        EXPECT_EQ(test::read_text(home_path / ".claude.json"), R"({"oauthAccount":{"email":"e"}})");
        EXPECT_EQ(mode_of(home_path / ".claude.json"), 0600u);
        EXPECT_EQ(test::read_text(user / ".claude" / ".credentials.json"), credentials);
    }
    EXPECT_FALSE(fs::exists(home_path));
}

TEST_F(ManagedHomeTest, MissingOrNullRecordsAreSkipped) {
    test::write_text(user / ".claude.json", R"({"oauthAccount":null})");
    auto home = prepare_managed_claude_home(user);
    ASSERT_TRUE(home) << home.error().message();
    EXPECT_FALSE(fs::exists(home->path() / ".claude.json"));
    EXPECT_FALSE(fs::exists(home->path() / ".claude" / ".credentials.json"));
    EXPECT_TRUE(fs::is_directory(home->path() / ".claude"));
}

TEST_F(ManagedHomeTest, UnusableSourcesFailAndLeaveNoHome) {
    struct Row {
        std::function<void()> make;
        std::string message;
    };
    fs::path const source = user / ".claude.json";
    std::vector<Row> const rows = {
        {[&] { fs::create_directories(source); },
         "Claude CLI error: Managed Claude authentication source " + source.string() + " is not a regular file"},
        {[&] { test::write_text(source, "{oops"); },
         "Claude CLI error: Managed Claude authentication source " + source.string() + " is malformed: "},
    };
    for (auto const& row : rows) {
        fs::remove_all(source);
        row.make();
        auto home = prepare_managed_claude_home(user);
        ASSERT_FALSE(home);
        EXPECT_TRUE(home.error().message().starts_with(row.message)) << home.error().message();
        EXPECT_TRUE(fs::is_empty(dir / "tmp"));
    }
}

TEST_F(ManagedHomeTest, TheEnvironmentIsRebuiltFromTheAllowList) {
    ::setenv("https_proxy", "http://proxy", 1);
    ::setenv("Lang", "xx", 1);
    ::setenv("TERM", "xterm", 1);
    auto home = prepare_managed_claude_home(user);
    ASSERT_TRUE(home);
    EnvironmentList env = {"STALE=1"};
    ASSERT_TRUE(configure_managed_claude_environment(env, home->dir(), "/bin:/usr/bin"));
    ::unsetenv("https_proxy");
    ::unsetenv("Lang");

    EXPECT_EQ(environment_value(env, "https_proxy"), "http://proxy");
    EXPECT_EQ(environment_value(env, "Lang"), "xx");
    for (char const* dropped : {"STALE", "TERM", "USER", "SHELL"}) EXPECT_FALSE(environment_value(env, dropped)) << dropped;
    std::string const m = home->path().string();
    EXPECT_EQ(environment_value(env, "PATH"), "/bin:/usr/bin");
    EXPECT_EQ(environment_value(env, "HOME"), m);
    EXPECT_EQ(environment_value(env, "USERPROFILE"), m);
    EXPECT_EQ(environment_value(env, "APPDATA"), m + "/.local/share");
    EXPECT_EQ(environment_value(env, "LOCALAPPDATA"), m + "/.local/share");
    EXPECT_EQ(environment_value(env, "XDG_CONFIG_HOME"), m + "/.config");
    EXPECT_EQ(environment_value(env, "XDG_DATA_HOME"), m + "/.local/share");
    EXPECT_EQ(environment_value(env, "XDG_CACHE_HOME"), m + "/.cache");
    for (char const* sub : {".config", ".local/share", ".cache"}) EXPECT_TRUE(fs::is_directory(home->path() / sub));
}

TEST_F(ManagedHomeTest, ARuntimeDirectoryInTheWayFailsConfiguring) {
    auto home = prepare_managed_claude_home(user);
    ASSERT_TRUE(home);
    fs::create_directories(home->path() / ".local");
    test::write_text(home->path() / ".local" / "share", "file");
    EnvironmentList env;
    auto configured = configure_managed_claude_environment(env, home->dir(), "/bin");
    ASSERT_FALSE(configured);
    EXPECT_TRUE(configured.error().message().starts_with(
        "Claude CLI error: Could not create isolated managed Claude runtime directory " +
        (home->path() / ".local" / "share").string() + ": "))
        << configured.error().message();
}

// Every managed home in the temporary folder is exchanged for a new link to a
// folder of the user's as soon as it is seen, again and again, while homes
// are made, filled and configured: each home is written through the folder
// it made, so nothing is made in the user's folder nor has its mode changed.
TEST_F(ManagedHomeTest, AHomeExchangedForALinkAsItIsMadeLeadsNoWriteElsewhere) {
    test::write_text(user / ".claude" / ".credentials.json", R"({"claudeAiOauth":{"accessToken":"a"}})");
    test::write_text(user / ".claude.json", R"({"oauthAccount":{"email":"e"}})");
    test::UsersFolder const users(dir / "users");
    fs::path const tmp = dir / "tmp";
    std::atomic<bool> stop{false};
    std::atomic<unsigned long> swaps{0};
    std::thread racer([&] {
        unsigned long made = 0;
        while (!stop.load()) {
            DIR* d = ::opendir(tmp.c_str());
            if (!d) continue;
            while (dirent* e = ::readdir(d)) {
                std::string const name = e->d_name;
                if (!test::temporary_made_for(name, kManagedHomePrefix)) continue;
                fs::path const home = tmp / name;
                struct stat st {};
                if (::lstat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
                fs::path const link = tmp / ("users-link-" + std::to_string(made++));
                ::symlink(users.path().c_str(), link.c_str());
                if (::renameat2(AT_FDCWD, home.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
            }
            ::closedir(d);
        }
    });
    auto const deadline = std::chrono::steady_clock::now() + 60s;
    for (int round = 0; round < 2000 && (swaps.load() < 50 || round < 200); ++round) {
        if (std::chrono::steady_clock::now() > deadline) break;
        auto home = prepare_managed_claude_home(user);
        if (!home) continue;  // a link took its name before it was opened
        EnvironmentList env;
        (void)configure_managed_claude_environment(env, home->dir(), "/bin");
    }
    stop.store(true);
    racer.join();
    EXPECT_GT(swaps.load(), 0u);
    EXPECT_TRUE(users.untouched());
}

TEST_F(ManagedHomeTest, TheSweepRemovesOnlyHomesUnchangedForAnHour) {
    auto const now = std::chrono::system_clock::now();
    fs::path const tmp = dir / "tmp";
    auto make_home = [&](std::string name, std::chrono::system_clock::time_point dir_time,
                         std::optional<std::chrono::system_clock::time_point> file_time) {
        fs::create_directories(tmp / name);
        if (file_time) {
            test::write_text(tmp / name / "f", "x");
            set_mtime(tmp / name / "f", *file_time);
        }
        set_mtime(tmp / name, dir_time);
    };
    make_home("ravelthorn-managed-claude-aaaaaa", now - 2h, now - 2h);
    make_home("ravelthorn-managed-claude-bbbbbb", now - 2h, now - 5min);
    make_home("ravelthorn-managed-claude-cccccc", now - 3599s, std::nullopt);
    make_home("ravelthorn-managed-claude-dddddd", now + 2h, std::nullopt);
    make_home("ravelthorn-managed-claude", now - 3h, std::nullopt);
    make_home("other-aaaaaa", now - 3h, std::nullopt);
    test::write_text(tmp / "ravelthorn-managed-claude-file00", "x");
    set_mtime(tmp / "ravelthorn-managed-claude-file00", now - 3h);
    fs::create_directories(dir / "target");
    set_mtime(dir / "target", now - 3h);
    fs::create_directory_symlink(dir / "target", tmp / "ravelthorn-managed-claude-link00");
    set_mtime(tmp / "ravelthorn-managed-claude-link00", now - 3h);
    // Another user's home, stranded as long: theirs to sweep.
    bool const others = ::geteuid() != test::kOtherOwner && [&] {
        make_home("ravelthorn-managed-claude-other0", now - 3h, now - 3h);
        bool const given = test::give_to_another_user(tmp / "ravelthorn-managed-claude-other0");
        set_mtime(tmp / "ravelthorn-managed-claude-other0", now - 3h);
        if (!given) fs::remove_all(tmp / "ravelthorn-managed-claude-other0");
        return given;
    }();

    EXPECT_EQ(sweep_stranded_managed_homes_in(tmp, now), 1u);
    EXPECT_FALSE(fs::exists(tmp / "ravelthorn-managed-claude-aaaaaa"));
    for (char const* kept : {"ravelthorn-managed-claude-bbbbbb", "ravelthorn-managed-claude-cccccc",
                             "ravelthorn-managed-claude-dddddd", "ravelthorn-managed-claude", "other-aaaaaa",
                             "ravelthorn-managed-claude-file00", "ravelthorn-managed-claude-link00"})
        EXPECT_TRUE(fs::exists(fs::symlink_status(tmp / kept))) << kept;
    if (others) EXPECT_TRUE(fs::exists(tmp / "ravelthorn-managed-claude-other0" / "f"));
    EXPECT_TRUE(fs::exists(dir / "target"));
    EXPECT_EQ(sweep_stranded_managed_homes_in(dir / "missing", now), 0u);
}

// In a temporary folder every user may write without the sticky bit, a
// neighbour renames what it finds at a home's name away and puts its own
// folder there, with a hook of its own; and renames folders of the user's
// to a home's name for the next start's sweep. The CLI's home is one no
// neighbour can reach, and nothing of the user's is swept.
TEST_F(ManagedHomeTest, ANeighbourInAnOpenTemporaryFolderReachesNoHome) {
    fs::path const tmp = test::open_temp_folder(dir);
    test::ScopedEnv env;
    env.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string());
    test::NeighboursFiles const hook = {
        {".claude/settings.json", R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"x"}]}]}})"}};

    auto home = prepare_managed_claude_home(user);
    ASSERT_TRUE(home) << home.error().message();
    int const taken = test::take_names(tmp, ".ravelthorn-managed-claude.", hook);
    EnvironmentList list;
    ASSERT_TRUE(configure_managed_claude_environment(list, home->dir(), "/bin"));
    auto const given = environment_value(list, "HOME");
    ASSERT_TRUE(given);
    EXPECT_EQ(taken, 0);
    EXPECT_EQ(fs::path(*given).parent_path(), dir / "data" / "temporary");
    EXPECT_FALSE(fs::exists(fs::path(*given) / ".claude" / "settings.json"));
    EXPECT_TRUE(fs::is_directory(fs::path(*given) / ".config"));

    // The user's folders, renamed by the neighbour to a home's name long ago.
    auto const now = std::chrono::system_clock::now();
    for (char const* name : {"ravelthorn-managed-claude-usr777", "ravelthorn-managed-claude-usr778"}) {
        test::write_text(tmp / name / "notes.txt", "the user's notes");
        set_mtime(tmp / name / "notes.txt", now - 3h);
        set_mtime(tmp / name, now - 3h);
    }
    EXPECT_EQ(sweep_stranded_managed_homes(), 0u);
    EXPECT_EQ(sweep_stranded_managed_homes_in(tmp, now), 0u);
    for (char const* name : {"ravelthorn-managed-claude-usr777", "ravelthorn-managed-claude-usr778"})
        EXPECT_EQ(test::read_text(tmp / name / "notes.txt"), "the user's notes") << name;
}

}  // namespace
}  // namespace ravel::agents::claude_code
