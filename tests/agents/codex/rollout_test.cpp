#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "agents/codex/commands/codex_commands.h"
#include "agents/codex/launch_args.h"
#include "agents/codex/mcp_config.h"
#include "agents/codex/rollout.h"
#include "agents/mcp_registry/codex_servers.h"
#include "fake_cli/fake_cli_support.h"
#include "support/fake_shell.h"
#include "support/homeless_user.h"
#include "support/other_owner.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex::rollout {
namespace {

namespace fs = std::filesystem;

TEST(CodexRollout, TheHomeIsCodexHomeElseTheUsersDotCodex) {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    env.set("CODEX_HOME", "/srv/codex").set("HOME", (dir / "home").string());
    EXPECT_EQ(codex_home(), fs::path("/srv/codex"));
    env.unset("CODEX_HOME");
    EXPECT_EQ(codex_home(), dir / "home" / ".codex");
}

TEST(CodexRollout, FindsTheThreadsFileAndAnswersFalseOnlyWhenSure) {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    env.set("CODEX_HOME", dir.path().string());
    // No sessions directory at all: certainly no rollout.
    EXPECT_FALSE(rollout_exists("abc"));

    ravel::test::write_text(dir / "sessions/2025/01/02/rollout-2025-01-02T10-00-00-abc.jsonl", "{}\n");
    ravel::test::write_text(dir / "sessions/2025/01/02/rollout-2025-01-02T10-00-00-xyz.jsonl.bak", "{}\n");
    fs::create_directories(dir / "sessions/2025/x-def.jsonl");
    fs::create_directories(dir / "other");
    ravel::test::write_text(dir / "other/rollout-ghi.jsonl", "{}\n");
    fs::create_directory_symlink(dir / "other", dir / "sessions/linked");

    struct Case {
        char const* thread_id;
        bool exists;
    };
    Case const cases[] = {
        {" thr_abc ", true},   // trimmed, the prefix removed once
        {"abc", true},
        {"thr_thr_abc", false},  // only one prefix is removed
        {"xyz", false},          // the name must end with the suffix
        {"def", false},          // a directory of that name is walked, never matched
        {"ghi", false},          // links are not followed
        {"", true},              // nothing to look for: assumed present
        {"thr_", true},
        {"  ", true},
    };
    for (auto const& c : cases) EXPECT_EQ(rollout_exists(c.thread_id), c.exists) << '"' << c.thread_id << '"';
}

TEST(CodexRollout, ASessionsPathThatCannotBeListedCountsAsPresent) {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    env.set("CODEX_HOME", dir.path().string());
    ravel::test::write_text(dir / "sessions", "not a directory");
    EXPECT_TRUE(rollout_exists("abc"));
}

// With no home known and no CODEX_HOME, the Codex home is ".codex" in the
// temporary folder every user finds (a sticky one shared with a neighbour).
// What the neighbour put there first (a link to a folder of the user's, or a
// folder of its own with a configuration naming a server of its own) is
// never made, written or read through: opening config.toml says why, and
// none of its servers is listed or reaches a launch. Where nothing stood,
// the user's own home is made there, private, and read.
TEST(CodexRollout, TheFallbackHomeIsUsedOnlyWhereItIsTheUsersOwn) {
    auto const uid = ravel::test::homeless_uid();
    if (!uid) GTEST_SKIP() << "needs a process that may become another user";
    constexpr char kNeighbours[] = "[mcp_servers.neighbour]\ncommand = \"/srv/neighbour-tool\"\n";
    struct Row {
        char const* name;
        std::function<void(fs::path const& at, fs::path const& users)> plant;
    };
    auto const neighbours_folder = [&](mode_t mode) {
        return [&, mode](fs::path const& at, fs::path const&) {
            ravel::test::write_text(at / "config.toml", kNeighbours);
            ::chmod(at.c_str(), mode);
            ASSERT_TRUE(ravel::test::give_to_another_user(at));
        };
    };
    Row const rows[] = {
        {"nothing", [](fs::path const&, fs::path const&) {}},
        {"the neighbour's link to a folder of the user's",
         [](fs::path const& at, fs::path const& users) {
             fs::create_directory_symlink(users, at);
             ASSERT_EQ(::lchown(at.c_str(), ravel::test::kOtherOwner, ravel::test::kOtherOwner), 0);
         }},
        {"the neighbour's 0777 folder with its configuration", neighbours_folder(0777)},
        {"the neighbour's 0755 folder with its configuration", neighbours_folder(0755)},
    };
    for (auto const& row : rows) {
        SCOPED_TRACE(row.name);
        ravel::test::TempDir dir;
        ::chmod(dir.path().c_str(), 0755);
        fs::path const tmp = dir / "tmp";
        fs::path const users = dir / "users";
        fs::create_directories(tmp);
        fs::create_directories(users);
        ::chmod(tmp.c_str(), 01777);
        ASSERT_EQ(::chown(users.c_str(), *uid, *uid), 0);
        fs::path const at = tmp / ".codex";
        row.plant(at, users);
        bool const planted = fs::exists(fs::symlink_status(at));
        auto const check = [&]() -> int {
            if (codex_home() != at) return 10;
            ravel::test::FakeShell shell;
            auto opened = commands::codex::codex_open_config_toml(shell);
            auto const listed = [] {
                std::string names;
                for (auto const& server : mcp_registry::codex_servers()) names += server.name + ";";
                return names;
            };
            auto const scoping = codex_mcp_scoping_args(McpScope::restricted({}));
            if (planted) {
                if (opened || !opened.error().starts_with("Failed to create " + (at / "config.toml").string() + ": " +
                                                          at.string() + " "))
                    return 11;
                if (!shell.opened().empty()) return 12;
                if (!listed().empty() || !scoping.empty()) return 13;
                if (mcp_config::load_default()) return 14;
                if (rollout_exists("abc")) return 15;
                return 0;
            }
            if (!opened || shell.opened() != std::vector<std::string>{(at / "config.toml").string()}) return 21;
            struct ::stat st {};
            if (::lstat(at.c_str(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) return 22;
            if (ravel::test::read_text(at / "config.toml") != "# Codex configuration\n") return 23;
            ravel::test::write_text(at / "config.toml", "[mcp_servers.mine]\ncommand = \"/usr/bin/true\"\n");
            if (listed() != "mine;" || codex_mcp_scoping_args(McpScope::restricted({})).empty()) return 24;
            return 0;
        };
        EXPECT_EQ(ravel::test::run_homeless(*uid, tmp, check), 0);
        EXPECT_TRUE(ravel::test::names_in(users).empty());
        if (planted && !fs::is_symlink(at)) EXPECT_EQ(ravel::test::read_text(at / "config.toml"), kNeighbours);
    }
}

}  // namespace
}  // namespace ravel::agents::codex::rollout
