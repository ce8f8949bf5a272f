// The start-up of one Codex session: the sign-in probe, the contained
// app-server child registered before use, its tasks, the JSON-RPC handshake,
// model and configuration discovery, the thread (fresh or resumed) and the
// handle. Every failure after the child exists reaps it before the error is
// returned.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/child_reaping.h"
#include "agents/claude_code/cli_probe.h"
#include "agents/codex/child_tasks.h"
#include "agents/codex/client.h"
#include "agents/codex/process_handle.h"
#include "agents/normalized_event.h"

namespace ravel::agents::codex {

/// What a start-up takes besides the request.
struct CodexLaunchSettings {
    std::shared_ptr<ProcessRegistrar> registrar;  ///< the application's ledger
    ReapLimits reap_limits;
    CodexTaskTiming timing;
    CodexHandleTiming handle_timing;
    /// The limit of "initialize", "model/list", "config/read" and the thread set-up, each.
    std::chrono::milliseconds request_limit{15000};
    claude_code::ProbeEnvironment probe_env;
};

/// The settings of the running application.
CodexLaunchSettings default_codex_launch_settings();

/// Starts the app-server at binary_path for config and returns its handle.
/// Runs on the calling pool task, which its blocking steps (sign-in probe,
/// executable validation, settings read, wire-log opening) hold meanwhile.
AgentResult<std::unique_ptr<AgentProcessHandle>> spawn_codex_session(AppHandle const& app, SessionConfig const& config,
                                                                     std::string const& binary_path,
                                                                     CodexLaunchSettings const& settings);

/// How a failed "thread/resume" is taken.
enum class ResumeDisposition { FreshThread, ExactFailure, Fatal };
/// Error -32600 or a message with "no rollout" (any case): the conversation
/// is missing; any other failure is fatal.
ResumeDisposition resume_error_disposition(bool exact, ClientError const& error);
/// The resumed thread's id, checked against the requested one for an exact resume.
AgentResult<std::optional<std::string>> validate_resumed_thread_id(std::string const& requested, Json const& result,
                                                                   bool exact);
/// Tells the user that the earlier conversation could not be restored.
void emit_resume_fallback_notice(AppHandle const& app, std::string const& session_id);
/// The cli_session_id event of a Codex thread.
NormalizedEvent codex_cli_session_id_event(std::string const& session_id, std::string const& thread_id);

/// Starts a fresh thread or resumes the configured one (with the fallbacks of
/// a normal resume); the session's thread id. With a deadline, nothing when
/// it passed first.
std::optional<AgentResult<std::optional<std::string>>> start_or_resume_thread(
    Json const& thread_params, CodexClient& client, AppHandle const& app, SessionConfig const& config,
    std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

}  // namespace ravel::agents::codex
