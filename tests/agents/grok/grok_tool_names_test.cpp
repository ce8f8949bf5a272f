#include "agents/grok/grok_tool_names.h"

#include <gtest/gtest.h>

namespace ravel::agents::grok {
namespace {

TEST(GrokToolNames, MapsGrokNamesOntoTheCommonVocabulary) {
    struct Case {
        std::string_view name;
        std::string_view canonical;
        bool known;
    } const cases[] = {
        {"run_terminal_command", "Bash", true}, {"monitor", "Monitor", true},   {"read_file", "Read", true},
        {"write", "Write", true},               {"create_file", "Write", true}, {"search_replace", "Edit", true},
        {"grep", "Grep", true},                 {" list_dir\t", "LS", true},    {"web_search", "WebSearch", true},
        {"web_fetch", "WebFetch", true},        {"todo_write", "TodoWrite", true},
        {"github__create_issue", "mcp__github__create_issue", false},
        {"mcp__github__create_issue", "mcp__github__create_issue", false},
        {"Bash", "Bash", false},                {"Read_File", "Read_File", false},
        {"  custom  ", "custom", false},
    };
    for (auto const& c : cases) {
        EXPECT_EQ(canonical_tool_name(c.name), c.canonical) << c.name;
        EXPECT_EQ(is_known_grok_tool(c.name), c.known) << c.name;
    }
}

}  // namespace
}  // namespace ravel::agents::grok
