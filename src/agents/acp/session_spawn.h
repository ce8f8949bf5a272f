// spawn_acp_session: the one start-up routine of every ACP agent session
// (OpenCode, Grok Build). Ownership and policy checks run before anything is
// started; then the runtime is prepared, the agent is spawned contained and
// registered, connected with its permission bridge, and the ACP handshake
// opens (or loads) its session. Every failure undoes what was started before
// it returns.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents/acp/handshake.h"
#include "agents/acp/process_handle.h"
#include "agents/acp/profiles.h"
#include "agents/agent_interfaces.h"
#include "agents/child_reaping.h"
#include "agents/session_config.h"

namespace ravel::agents::acp {

/// The waits and outside checks of the start; the defaults serve the application.
struct AcpSpawnSettings {
    std::shared_ptr<ProcessRegistrar> registrar;  ///< the ledger; null: the application's
    ReapLimits reap_limits;
    std::chrono::milliseconds exit_report_delay{2000};
    AcpShutdownTiming shutdown_timing;
    std::chrono::milliseconds request_limit = kAcpHandshakeLimit;
    /// The version gate of a managed session's executable; null: the
    /// installed OpenCode release check.
    std::function<std::expected<void, std::string>(std::string const&)> managed_binary_gate;
    /// The device-management gate; null: the system's managed configuration.
    std::function<std::expected<void, std::string>()> managed_policy_gate;
};

/// The session's working directory: the checkout path when it has one.
std::filesystem::path acp_working_directory(SessionConfig const& config);

/// The child's environment ("NAME=value"): the given parent environment
/// (only the allowed names when managed), PATH set to path, then the
/// injection in order, a later pair replacing an earlier value of its name.
std::vector<std::string> acp_child_environment(std::vector<std::string> const& parent, bool managed,
                                               std::string const& path,
                                               std::vector<std::pair<std::string, std::string>> const& injection);

/// Whether the injection asks for the managed environment
/// (RAVELTHORN_MANAGED_ORCHESTRATION exactly "1").
bool acp_injection_is_managed(std::vector<std::pair<std::string, std::string>> const& injection);

/// Starts the session and opens its ACP session.
AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_acp_session(AppHandle const& app, AgentProfile const& profile,
                                                                   SessionConfig config, std::string executable,
                                                                   std::optional<std::uint16_t> approval_port,
                                                                   AcpSpawnSettings const& settings = {});

}  // namespace ravel::agents::acp
