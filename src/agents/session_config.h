// SessionConfig: the spawn request every agent adapter's spawn_session takes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agents/agent_interfaces.h"
#include "agents/internal_mcp_server.h"

namespace ravel::agents {

/// One agent session to start. Each agent runtime reads the fields it needs.
struct SessionConfig {
    std::string session_id;
    std::string project_path;  ///< the working directory when workspace_path is absent
    /// Loopback MCP servers to inject into the agent.
    std::vector<InternalMcpServer> internal_mcp_servers;
    std::optional<std::string> session_name;
    std::optional<std::string> model;
    /// The session's standing instructions, then the workspace instructions;
    /// agents that take one instruction text join them in this order.
    std::optional<std::string> instructions;
    std::optional<std::string> extra_instructions;
    /// The agent CLI's own conversation to continue.
    std::optional<std::string> resume_cli_session_id;
    std::optional<std::string> effort;
    std::optional<std::string> workspace_path;  ///< the session's worktree, when it has one
    /// The project's MCP allow-list (server identities); none: unrestricted.
    std::optional<std::vector<std::string>> mcp_allowlist;
    /// Fail rather than start fresh when the given conversation cannot be reopened.
    bool exact_resume = false;
    /// A hidden helper session that gets no internal tools.
    bool no_internal_tools = false;
    /// The session runs in an isolated helper workspace.
    bool isolated_workspace = false;
    /// The agent may use no tools, MCP servers or slash commands.
    bool response_only = false;
};

}  // namespace ravel::agents
