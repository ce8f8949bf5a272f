/*
 * Trims a tool name and drops one leading MCP prefix, so the prefixed and bare forms reach the
 * same exact, case-sensitive comparison with two names.
 */
#include "project_context/tools/internal_tools.h"

#include "core/text.h"

namespace ravel::project_context::tools {

bool is_internal_tool(std::string_view tool_name) {
    std::string_view name = trim(tool_name);
    static constexpr std::string_view kMcpPrefix = "mcp__ravelthorn_project_context__";
    if (name.starts_with(kMcpPrefix)) name.remove_prefix(kMcpPrefix.size());
    return name == "ravelthorn_project_context_query" || name == "ravelthorn_project_context_report";
}

}  // namespace ravel::project_context::tools
