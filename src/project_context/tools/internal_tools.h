// The program's own project-context tools as agents call them.
#pragma once

#include <string_view>

namespace ravel::project_context::tools {

/// True when the trimmed name is "ravelthorn_project_context_query" or
/// "ravelthorn_project_context_report", bare or with the MCP prefix
/// "mcp__ravelthorn_project_context__".
bool is_internal_tool(std::string_view tool_name);

}  // namespace ravel::project_context::tools
