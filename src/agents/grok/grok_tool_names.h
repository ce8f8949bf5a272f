// Grok Build's tool names mapped onto the common tool vocabulary that the
// approval rules speak.
#pragma once

#include <string>
#include <string_view>

namespace ravel::agents::grok {

/// The common name of a Grok tool (run_terminal_command is "Bash", read_file
/// "Read", ...); an MCP tool reported without its prefix gains "mcp__"; any
/// other name comes back trimmed.
std::string canonical_tool_name(std::string_view name);

/// Whether the trimmed name is one of Grok's own tool names.
bool is_known_grok_tool(std::string_view name);

}  // namespace ravel::agents::grok
