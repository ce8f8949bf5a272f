// CodexAdapter: the agent adapter of the OpenAI Codex CLI, registered for the
// agent kind codex.
#pragma once

#include "agents/agent_interfaces.h"
#include "agents/codex/session_spawn.h"

namespace ravel::agents::codex {

/// Finds the Codex CLI and starts its app-server sessions. Immutable after
/// construction.
class CodexAdapter final : public AgentAdapter {
public:
    /// The adapter of the running application.
    CodexAdapter();
    /// An adapter with its own ledger and waits.
    explicit CodexAdapter(CodexLaunchSettings settings);

    AgentId agent_id() const override { return AgentId::Codex; }
    AgentCapabilitySet const& capabilities() const override { return capabilities_; }
    /// The detected executable, or BinaryNotFound with the install text.
    AgentResult<std::string> detect_binary() const override;
    /// Refuses response-only sessions; otherwise starts the app-server.
    AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_session(AppHandle const& app, std::string binary_path,
                                                                   std::optional<std::uint16_t> approval_port,
                                                                   SessionConfig&& config) const override;
    /// The servers of the CLI's own config.toml (the project path is not used).
    std::vector<DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const& project_path) const override;
    /// "-c" "mcp_servers.{name}.enabled=false" for every server of the CLI's
    /// configuration outside the scope's allowlist; none when unrestricted.
    std::vector<std::string> mcp_scoping_args(McpScope const& scope) const override;

private:
    AgentCapabilitySet capabilities_;
    CodexLaunchSettings settings_;
};

}  // namespace ravel::agents::codex
