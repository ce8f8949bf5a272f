/*
 * Connects the general agent adapter interface to the Codex helpers: finding the executable,
 * starting a session and reading or scoping MCP servers are each handed on to code of their own.
 * The launch settings fixed at construction go into each session start, and the path that
 * detection returns is the kind of value spawning expects.
 */
#include "agents/codex/codex_adapter.h"

#include "agents/capabilities.h"
#include "agents/codex/binary_detect.h"
#include "agents/codex/launch_args.h"
#include "agents/mcp_registry/codex_servers.h"
#include "agents/session_config.h"

namespace ravel::agents::codex {

CodexAdapter::CodexAdapter() : CodexAdapter(default_codex_launch_settings()) {}

CodexAdapter::CodexAdapter(CodexLaunchSettings settings)
    : capabilities_(codex_capabilities()), settings_(std::move(settings)) {}

AgentResult<std::string> CodexAdapter::detect_binary() const {
    auto status = binary_detect::detect_codex();
    // The path is dereferenced below, so the installed flag alone is not enough to go on.
    if (!status.installed || !status.binary_path)
        return std::unexpected(AgentError::binary_not_found(
            "OpenAI Codex CLI not found. Install with: npm install -g @openai/codex (or run `brew install codex`); then "
            "sign in with: codex login"));
    return *status.binary_path;
}

AgentResult<std::unique_ptr<AgentProcessHandle>> CodexAdapter::spawn_session(AppHandle const& app,
                                                                             std::string binary_path,
                                                                             std::optional<std::uint16_t>,
                                                                             SessionConfig&& config) const {
    // Checked before the spawn call, so a refused session starts no process and leaves the
    // caller's config untouched.
    if (config.response_only)
        return std::unexpected(AgentError::not_supported(AgentId::Codex, "response-only tool-free sessions"));
    return spawn_codex_session(app, config, binary_path, settings_);
}

std::vector<DiscoveredMcpServer> CodexAdapter::discover_mcp_servers(std::filesystem::path const&) const {
    return mcp_registry::codex_servers();
}

std::vector<std::string> CodexAdapter::mcp_scoping_args(McpScope const& scope) const {
    return codex_mcp_scoping_args(scope);
}

}  // namespace ravel::agents::codex
