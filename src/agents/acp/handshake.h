// The ACP handshake of a started agent: "initialize", then "session/new" or
// "session/load" with the session's working directory, MCP servers and
// instructions (retried once without the internal Project Context server
// when the agent rejects the request), the checks of the answers, the stored
// resume token, the model, effort, model list and modes in effect, and the
// session's announcement. Every failure stops the child before it returns.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/acp/process_handle.h"
#include "agents/acp/profiles.h"
#include "json/json.h"
#include "project_context/tools/bridge.h"

namespace ravel::agents::acp {

/// The application's version, as told to the agent.
inline constexpr std::string_view kAcpClientVersion = "1.35.0";
/// The limit of "initialize" and of each session request.
inline constexpr std::chrono::milliseconds kAcpHandshakeLimit{15000};

/// What the handshake needs beyond the handle.
struct AcpHandshakeInputs {
    AgentProfile const* profile = nullptr;
    std::string executable;  ///< for the failure log line
    std::filesystem::path cwd;
    /// Empty for response-only and helper sessions.
    std::vector<project_context::tools::bridge::InternalMcpServer> internal_servers;
    std::optional<std::string> resume_token;
    std::optional<std::string> instructions;  ///< sent under the profile's instructions key
    bool managed = false;
    bool helper_session = false;  ///< the agent's session id is not stored
    std::optional<std::string> runtime_model;
    std::optional<std::string> runtime_effort;
    std::chrono::milliseconds request_limit = kAcpHandshakeLimit;
};

/// The params of "initialize".
Json acp_initialize_params();

/// The params of "session/new" (no token) or "session/load".
Json acp_session_open_params(std::optional<std::string> const& resume_token, std::string const& cwd,
                             Json const& mcp_servers, std::optional<std::string_view> instructions_key,
                             std::optional<std::string> const& instructions);

/// Runs the handshake on a freshly started session; on failure the child
/// has been stopped and reaped (or handed to a reap that gave up) before it
/// returns.
AgentResult<void> run_acp_handshake(AppHandle const& app, AcpProcessHandle& handle, AcpHandshakeInputs const& in);

}  // namespace ravel::agents::acp
