/*
 * Connects the general agent interface to the Claude Code functions for detection, launch and
 * server discovery. The adapter adds no session logic of its own: it keeps the capability set and
 * launch settings from construction, and turns a missing binary into an agent error.
 */
#include "agents/claude_code/claude_code_adapter.h"

#include "agents/capabilities.h"
#include "agents/claude_code/claude_detection.h"
#include "agents/mcp_registry/claude_servers.h"
#include "agents/session_config.h"
#include "core/app_error.h"
#include "core/text.h"
#include "settings/settings_store.h"

namespace ravel::agents::claude_code {

ClaudeCodeAdapter::ClaudeCodeAdapter() : ClaudeCodeAdapter(default_launch_settings()) {}

ClaudeCodeAdapter::ClaudeCodeAdapter(LaunchSettings settings)
    : capabilities_(claude_code_capabilities()), settings_(std::move(settings)) {}

AgentResult<std::string> ClaudeCodeAdapter::detect_binary() const {
    ClaudeStatus status = detect_claude();
    if (!status.binary_path) {
        std::string script;
        // The install script address is optional extra text: when settings can't be read or hold
        // none, script stays empty and the not-found error is still returned.
        if (auto settings = get_settings(); settings && settings->claude_install_script_url)
            script = std::string(trim(*settings->claude_install_script_url));
        return std::unexpected(AgentError::binary_not_found(AppError::claude_not_found(std::move(script)).message()));
    }
    return std::move(*status.binary_path);
}

AgentResult<std::unique_ptr<AgentProcessHandle>> ClaudeCodeAdapter::spawn_session(
    AppHandle const& app, std::string binary_path, std::optional<std::uint16_t> approval_port,
    SessionConfig&& config) const {
    // The config is moved on and used up by this launch, while settings_ stays with the adapter
    // and serves each later one.
    return launch_claude_session(app, binary_path, approval_port, std::move(config), settings_);
}

std::vector<DiscoveredMcpServer> ClaudeCodeAdapter::discover_mcp_servers(
    std::filesystem::path const& project_path) const {
    return mcp_registry::claude_servers(project_path);
}

}  // namespace ravel::agents::claude_code
