// The shared refusal of command arguments that name a path or a name and hold
// a NUL byte, which the operating system and git would read cut short.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "json/json.h"
#include "shell/command.h"

namespace ravel {
namespace {

TEST(CommandArguments, APathOrANameHoldingANulIsRefusedWhereverItStands) {
    std::string const nul("\0", 1);
    struct Case {
        char const* key;
        Json value;
        std::optional<std::string> refused;  // the place named, when refused
    };
    Case const cases[] = {
        {"projectPath", "/repo" + nul + "/../x", "projectPath"},
        {"projectPath", "/repo" + nul, "projectPath"},
        {"projectPath", "/repo", std::nullopt},
        {"name", "a" + nul + "b", "name"},
        {"baseBranch", nul, "baseBranch"},
        {"fetchUrl", "https://example.com/r" + nul, "fetchUrl"},
        {"commitOid", "abc" + nul, "commitOid"},
        {"source", "feature" + nul, "source"},
        {"selectedPaths", Json::array({"a.txt", "b" + nul}), "selectedPaths[1]"},
        {"paths", Json::array({Json::array({"deep" + nul})}), "paths[0][0]"},
        // Inside a record, its members are judged by their own keys.
        {"input", Json{{"projectPath", "/p" + nul}}, "input.projectPath"},
        {"onto", Json{{"name", "main" + nul}, {"isRemote", false}}, "onto.name"},
        {"input", Json{{"steps", Json::array({Json{{"worktreePath", "/w" + nul}}})}}, "input.steps[0].worktreePath"},
        // Free text may hold one: it is never a path or a name.
        {"prompt", "hello" + nul, std::nullopt},
        {"content", "bin" + nul + "ary", std::nullopt},
        {"input", Json{{"command", "echo" + nul}}, std::nullopt},
        {"maxBytes", 5, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.key);
        auto refused = command_detail::nul_in_path_or_name(c.key, c.value);
        if (!c.refused) {
            EXPECT_FALSE(refused) << *refused;
            continue;
        }
        ASSERT_TRUE(refused);
        EXPECT_EQ(*refused, "`" + *c.refused + "` holds a NUL byte, which no path or name can hold");
    }
}

}  // namespace
}  // namespace ravel
