// The command line of the Codex app-server child: fixed configuration
// overrides, the auto-compaction limit, the internal MCP server, the native
// multi-agent keys (named after the CLI's version), the subcommand, and the
// overrides that switch off MCP servers outside the project's allowlist.
// The internal server's capability never appears on the command line, which
// every local user can read through /proc: the CLI reads it as the server's
// bearer token from a variable of the child's own environment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agent_types.h"
#include "project_context/tools/bridge.h"

namespace ravel::agents::codex {

using InternalMcpServer = project_context::tools::bridge::InternalMcpServer;

/// The variable of the app-server's environment that holds the internal MCP
/// server's capability; the command line names only the variable.
inline constexpr std::string_view kInternalServerCapabilityVariable = "RAVELTHORN_PC_MCP_CAPABILITY";

/// What the app-server child is started with.
struct AppServerCommand {
    /// The arguments after the executable.
    std::vector<std::string> args;
    /// Variables (name, value) to set in the child's environment, which only
    /// the child's owner can read.
    std::vector<std::pair<std::string, std::string>> environment;
};

/// The overrides and "app-server", "--listen", "stdio://". The first valid
/// internal server (the one the session's tool gate recognises) is injected
/// as its bare endpoint URL with its bearer token read from
/// kInternalServerCapabilityVariable, which the environment sets to its
/// capability; the other descriptors are left out.
AppServerCommand build_app_server_args(std::optional<std::uint64_t> auto_compact_token_limit,
                                       std::vector<InternalMcpServer> const& internal_mcp_servers);
/// As build_app_server_args, with the multi-agent pair before "app-server".
AppServerCommand build_app_server_args_with_native_limit(
    std::optional<std::uint64_t> auto_compact_token_limit, std::vector<InternalMcpServer> const& internal_mcp_servers,
    std::uint32_t native_agent_limit, std::optional<std::string> const& cli_version);

/// "-c" "mcp_servers.{name}.enabled=false" for every server of the CLI's own
/// config.toml outside the scope's allowlist (sorted by name); none when the
/// scope is unrestricted or the file cannot be read.
std::vector<std::string> codex_mcp_scoping_args(McpScope const& scope);

/// Whether the CLI version names multi-agent settings "agents.*" (0.145 and
/// later) rather than "features.multi_agent_v2.*".
bool uses_unified_agents_config(std::optional<std::string> const& version);

}  // namespace ravel::agents::codex
