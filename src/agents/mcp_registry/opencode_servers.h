// The MCP servers configured for the OpenCode CLI in its opencode.json files.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "agents/agent_interfaces.h"

namespace ravel::agents::mcp_registry {

/// The entries of the "mcp" object of the project's opencode.json, then those
/// of ~/.config/opencode/opencode.json (./.config/... without a home
/// directory), each in file order. A missing, unreadable or malformed file
/// contributes none.
std::vector<DiscoveredMcpServer> opencode_servers(std::filesystem::path const& project_path);
/// opencode_servers() with the given home directory (none: the current one).
std::vector<DiscoveredMcpServer> opencode_servers_in(std::filesystem::path const& project_path,
                                                     std::optional<std::filesystem::path> const& home);

}  // namespace ravel::agents::mcp_registry
