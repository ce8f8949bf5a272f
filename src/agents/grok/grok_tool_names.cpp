#include "agents/grok/grok_tool_names.h"

#include <array>
#include <utility>

#include "core/text.h"

namespace ravel::agents::grok {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kGrokToolNames = {{
    {"run_terminal_command", "Bash"},
    {"monitor", "Monitor"},
    {"read_file", "Read"},
    {"write", "Write"},
    {"create_file", "Write"},
    {"search_replace", "Edit"},
    {"grep", "Grep"},
    {"list_dir", "LS"},
    {"web_search", "WebSearch"},
    {"web_fetch", "WebFetch"},
    {"todo_write", "TodoWrite"},
}};

}  // namespace

std::string canonical_tool_name(std::string_view name) {
    std::string_view trimmed = trim(name);
    for (auto const& [grok, common] : kGrokToolNames)
        if (trimmed == grok) return std::string(common);
    if (trimmed.find("__") != std::string_view::npos && !trimmed.starts_with("mcp__"))
        return "mcp__" + std::string(trimmed);
    return std::string(trimmed);
}

bool is_known_grok_tool(std::string_view name) {
    std::string_view trimmed = trim(name);
    for (auto const& entry : kGrokToolNames)
        if (trimmed == entry.first) return true;
    return false;
}

}  // namespace ravel::agents::grok
