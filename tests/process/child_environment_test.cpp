#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "process/child_environment.h"
#include "process/subprocess.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "support/working_folder.h"

namespace ravel {
namespace {

using namespace std::chrono_literals;

bool holds_variable(std::vector<std::string> const& env, std::string const& name) {
    return std::any_of(env.begin(), env.end(), [&](std::string const& e) { return e.starts_with(name + "="); });
}

// Every variable of git's list but the configuration given for one command,
// which git keeps when it works in another repository, and so does a child.
TEST(ChildEnvironment, NoChildInheritsWhatPointsGitAtARepository) {
    // git's own list, whatever its version holds.
    auto listed = run_with_deadline(SpawnOptions{.argv = {"git", "rev-parse", "--local-env-vars"}}, 30s);
    ASSERT_TRUE(listed);
    std::vector<std::string> names;
    std::string_view rest = listed->stdout_text;
    while (!rest.empty()) {
        std::size_t const end = std::min(rest.find('\n'), rest.size());
        if (auto name = trim(rest.substr(0, end)); !name.empty()) names.emplace_back(name);
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    ASSERT_TRUE(std::find(names.begin(), names.end(), "GIT_DIR") != names.end()) << listed->stdout_text;

    std::vector<std::string> const kept = {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT"};
    for (auto const& name : kept) ASSERT_TRUE(std::find(names.begin(), names.end(), name) != names.end()) << name;

    test::ScopedEnv env;
    for (auto const& name : names) env.set(name, "/elsewhere");
    env.set("GIT_CONFIG_GLOBAL", "/dev/null").set("GIT_AUTHOR_NAME", "Someone");
    env.set("GIT_CONFIG_KEY_0", "user.name").set("GIT_CONFIG_VALUE_0", "Someone");
    for (auto const& made : {inherited_environment(), inherited_environment_with_path("/usr/bin:/bin")}) {
        for (auto const& name : names) {
            bool const keeps = std::find(kept.begin(), kept.end(), name) != kept.end();
            EXPECT_EQ(holds_variable(made, name), keeps) << name;
        }
        // The user's own configuration and identity still reach the child.
        for (char const* name : {"GIT_CONFIG_GLOBAL", "GIT_AUTHOR_NAME", "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"})
            EXPECT_TRUE(holds_variable(made, name)) << name;
    }
    EXPECT_TRUE(holds_variable(inherited_environment_with_path("/usr/bin:/bin"), "PATH"));
}

TEST(ChildEnvironment, APathKeepsItsAbsoluteFoldersAlone) {
    struct Case {
        char const* name;
        std::vector<std::string> env;
        std::vector<std::string> want;
    } const cases[] = {
        {"relative and empty entries", {"A=1", "PATH=.::bin:/usr/bin:./x:/bin:"}, {"A=1", "PATH=/usr/bin:/bin"}},
        {"nothing absolute", {"PATH=.:bin", "B=2"}, {"PATH=/dev/null", "B=2"}},
        {"empty", {"PATH="}, {"PATH=/dev/null"}},
        {"already absolute", {"PATH=/a:/b"}, {"PATH=/a:/b"}},
        {"no PATH", {"PATHS=.", "MY_PATH=."}, {"PATHS=.", "MY_PATH=."}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> env = c.env;
        keep_absolute_path(env);
        EXPECT_EQ(env, c.want);
    }
}

// The value a child is handed for name, or none.
std::optional<std::string> handed(std::vector<std::string> const& env, std::string const& name) {
    for (auto const& entry : env)
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
    return std::nullopt;
}

// A child works in another folder (git in a worktree): every folder the
// application takes from its environment reaches it as the application made
// it, absolute; a relative XDG base directory, which the application
// ignores, does not reach it; with no working folder to take a relative one
// against, none does.
TEST(ChildEnvironment, TheFoldersTheEnvironmentNamesReachAChildAbsolute) {
    test::TempDir dir;
    std::filesystem::path const start = std::filesystem::canonical(dir.path());
    struct Row {
        char const* name;
        char const* value;
        std::optional<std::string> want;  // "<start>/" stands for the working folder; none: not handed
    };
    Row const rows[] = {
        {"HOME", "rel-home", "<start>/rel-home"},
        {"TMPDIR", "rel-tmp", "<start>/rel-tmp"},
        {"RAVELTHORN_APP_DATA_DIR", "rel-data", "<start>/rel-data"},
        {"RAVELTHORN_HOME", "./rh", "<start>/./rh"},
        {"CODEX_HOME", "codex", "<start>/codex"},
        {"GIT_CONFIG_GLOBAL", "gitconfig", "<start>/gitconfig"},
        {"XDG_CONFIG_HOME", "cfg", std::nullopt},
        {"XDG_DATA_HOME", "data", std::nullopt},
        {"XDG_CONFIG_HOME", "/abs/cfg", "/abs/cfg"},
        {"HOME", "/abs/home", "/abs/home"},
        {"HOME", "", ""},
        {"SOME_TOOL_DIR", "rel", "rel"},
    };
    auto expected = [&](std::optional<std::string> const& want) -> std::optional<std::string> {
        if (!want || !want->starts_with("<start>/")) return want;
        return (start / want->substr(8)).string();
    };
    {
        test::InWorkingFolder const in(start);
        for (auto const& row : rows) {
            SCOPED_TRACE(std::string(row.name) + "=" + row.value);
            test::ScopedEnv env;
            env.set(row.name, row.value);
            EXPECT_EQ(handed(inherited_environment(), row.name), expected(row.want));
            EXPECT_EQ(handed(inherited_environment_with_path("/usr/bin:/bin"), row.name), expected(row.want));
        }
    }
    std::filesystem::create_directories(start / "gone");
    test::InWorkingFolder const in(start / "gone");
    std::filesystem::remove(start / "gone");
    test::ScopedEnv env;
    env.set("HOME", "rel-home").set("TMPDIR", "/abs/tmp");
    EXPECT_EQ(handed(inherited_environment(), "HOME"), std::nullopt);
    EXPECT_EQ(handed(inherited_environment(), "TMPDIR"), "/abs/tmp");
}

}  // namespace
}  // namespace ravel
