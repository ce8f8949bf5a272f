/*
 * Answers the agent interface by forwarding each call to functions stored in an agent profile, so
 * one class serves agents that differ only in their profile. Those functions are optional: where
 * one is unset, the answer is the same as when nothing was found. Sessions are started by
 * spawn_acp_session with the settings kept since construction.
 */
#include "agents/acp/acp_adapter.h"

#include <fmt/format.h>

#include "agents/capabilities.h"
#include "core/text.h"

namespace ravel::agents::acp {

// Keeps the profile's address, not a copy, so the profile must outlive the adapter.
AcpAdapter::AcpAdapter(AgentProfile const& profile, AcpSpawnSettings settings)
    : profile_(&profile), capabilities_(acp_capabilities_for(profile.agent_id)), settings_(std::move(settings)) {}

// The stored override is read anew on each call, so a changed setting takes effect without a new
// adapter. An unset override function passes no override on to the lookup.
AgentResult<std::string> AcpAdapter::detect_binary() const {
    std::optional<std::string> override_path =
        profile_->settings_binary_override ? profile_->settings_binary_override() : std::nullopt;
    std::optional<std::filesystem::path> found =
        profile_->locate_binary ? profile_->locate_binary(override_path) : std::nullopt;
    if (found) return utf8_lossy(found->string());
    return std::unexpected(AgentError::binary_not_found(fmt::format("{} CLI not found. Install with: {}{}", profile_->name,
                                                                    profile_->install_command, profile_->install_hint)));
}

// Probes on its own, without calling detect_binary first.
std::optional<std::string> AcpAdapter::detect_version() const {
    std::optional<std::string> override_path =
        profile_->settings_binary_override ? profile_->settings_binary_override() : std::nullopt;
    return profile_->probe_parsed_version ? profile_->probe_parsed_version(override_path) : std::nullopt;
}

// Consumes config: its contents are handed on to the new session.
AgentResult<std::unique_ptr<AgentProcessHandle>> AcpAdapter::spawn_session(AppHandle const& app,
                                                                           std::string binary_path,
                                                                           std::optional<std::uint16_t> approval_port,
                                                                           SessionConfig&& config) const {
    return spawn_acp_session(app, *profile_, std::move(config), std::move(binary_path), approval_port, settings_);
}

std::vector<DiscoveredMcpServer> AcpAdapter::discover_mcp_servers(std::filesystem::path const& project_path) const {
    if (!profile_->discover_mcp_servers) return {};
    return profile_->discover_mcp_servers(project_path);
}

std::vector<std::string> AcpAdapter::mcp_scoping_args(McpScope const&) const { return {}; }

}  // namespace ravel::agents::acp
