// AcpAdapter: the agent adapter of every agent spoken to over the Agent
// Client Protocol, one per profile (OpenCode, Grok Build). Detection reads
// the profile; a session start runs spawn_acp_session.
#pragma once

#include <memory>

#include "agents/acp/profiles.h"
#include "agents/acp/session_spawn.h"
#include "agents/agent_interfaces.h"
#include "agents/agent_types.h"

namespace ravel::agents::acp {

class AcpAdapter final : public AgentAdapter {
public:
    explicit AcpAdapter(AgentProfile const& profile, AcpSpawnSettings settings = {});

    AgentId agent_id() const override { return profile_->agent_id; }
    AgentCapabilitySet const& capabilities() const override { return capabilities_; }
    /// The executable found for the stored override, or BinaryNotFound
    /// "{name} CLI not found. Install with: {command}{hint}".
    AgentResult<std::string> detect_binary() const override;
    /// The parsed version of the executable; none when it cannot be probed.
    std::optional<std::string> detect_version() const override;
    AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_session(AppHandle const& app, std::string binary_path,
                                                                   std::optional<std::uint16_t> approval_port,
                                                                   SessionConfig&& config) const override;
    /// The profile's MCP discovery; none for an agent that has none.
    std::vector<DiscoveredMcpServer> discover_mcp_servers(std::filesystem::path const& project_path) const override;
    /// ACP agents take no scoping arguments.
    std::vector<std::string> mcp_scoping_args(McpScope const& scope) const override;

    AgentProfile const& profile() const { return *profile_; }

private:
    AgentProfile const* profile_;
    AgentCapabilitySet capabilities_;
    AcpSpawnSettings settings_;
};

}  // namespace ravel::agents::acp
