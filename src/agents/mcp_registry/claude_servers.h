// The MCP servers configured for the Claude Code CLI in the user's
// ~/.claude.json.
#pragma once

#include <filesystem>
#include <vector>

#include "agents/agent_interfaces.h"

namespace ravel::agents::mcp_registry {

/// The global "mcpServers" of ~/.claude.json (./.claude.json without a home
/// directory), then those of the project's entry under "projects", each in
/// file order. A missing, unreadable or malformed file gives none.
std::vector<DiscoveredMcpServer> claude_servers(std::filesystem::path const& project_path);

}  // namespace ravel::agents::mcp_registry
