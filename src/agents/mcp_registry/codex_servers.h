// The MCP servers configured for the Codex CLI in its config.toml.
#pragma once

#include <filesystem>
#include <vector>

#include "agents/agent_interfaces.h"

namespace ravel::agents::mcp_registry {

/// Every entry of `mcp_servers` in config.toml of the Codex home directory,
/// with its identity and description; a missing or unreadable file gives
/// none, and so does a fallback home that is none of the user's own (which
/// is never read; the log says why).
std::vector<DiscoveredMcpServer> codex_servers();
/// codex_servers() over the given configuration file.
std::vector<DiscoveredMcpServer> codex_servers_in(std::filesystem::path const& config_file);

}  // namespace ravel::agents::mcp_registry
