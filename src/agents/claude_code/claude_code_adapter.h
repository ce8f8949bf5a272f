// ClaudeCodeAdapter: the agent adapter of Claude Code, registered for the
// agent kind claude_code.
#pragma once

#include "agents/agent_interfaces.h"
#include "agents/claude_code/session_launch.h"

namespace ravel::agents::claude_code {

/// Finds the Claude Code CLI, starts sessions of it and lists the MCP
/// servers the user configured for it. Immutable after construction.
class ClaudeCodeAdapter final : public AgentAdapter {
public:
    /// The adapter of the running application.
    ClaudeCodeAdapter();
    /// An adapter with its own ledger, waits and version reader.
    explicit ClaudeCodeAdapter(LaunchSettings settings);

    AgentId agent_id() const override { return AgentId::ClaudeCode; }
    AgentCapabilitySet const& capabilities() const override { return capabilities_; }
    /// The CLI found by detection, or BinaryNotFound with the install text.
    AgentResult<std::string> detect_binary() const override;
    AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_session(AppHandle const& app, std::string binary_path,
                                                                   std::optional<std::uint16_t> approval_port,
                                                                   SessionConfig&& config) const override;
    /// The servers of ~/.claude.json for the project, unchanged.
    std::vector<DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const& project_path) const override;

private:
    AgentCapabilitySet capabilities_;
    LaunchSettings settings_;
};

}  // namespace ravel::agents::claude_code
