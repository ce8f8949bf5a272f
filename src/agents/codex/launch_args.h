// The command line of the Codex app-server child: fixed configuration
// overrides, the auto-compaction limit, the internal MCP server, the native
// multi-agent keys (named after the CLI's version) and the subcommand.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "project_context/tools/bridge.h"

namespace ravel::agents::codex {

using InternalMcpServer = project_context::tools::bridge::InternalMcpServer;

/// The overrides and "app-server", "--listen", "stdio://".
std::vector<std::string> build_app_server_args(std::optional<std::uint64_t> auto_compact_token_limit,
                                               std::vector<InternalMcpServer> const& internal_mcp_servers);
/// As build_app_server_args, with the multi-agent pair before "app-server".
std::vector<std::string> build_app_server_args_with_native_limit(
    std::optional<std::uint64_t> auto_compact_token_limit, std::vector<InternalMcpServer> const& internal_mcp_servers,
    std::uint32_t native_agent_limit, std::optional<std::string> const& cli_version);

/// Whether the CLI version names multi-agent settings "agents.*" (0.145 and
/// later) rather than "features.multi_agent_v2.*".
bool uses_unified_agents_config(std::optional<std::string> const& version);

}  // namespace ravel::agents::codex
