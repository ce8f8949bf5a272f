// Permission-mode changes of a running session: the recorded mode the
// approval server decides by, and the agent told of the change (optionally
// waiting for Claude Code's acknowledgement).
#pragma once

#include <chrono>
#include <expected>
#include <future>
#include <optional>
#include <string>

#include "agents/agent_types.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// The answer an acknowledgement waiter receives.
using ControlAck = std::expected<void, std::string>;

/// How long a change waits for the agent.
struct ModeChangeLimits {
    std::chrono::milliseconds acknowledgement{5000};  ///< Claude Code's control response
    std::chrono::milliseconds detached_change{6000};  ///< an ACP agent's mode change
};

/// Nothing for Claude Code; else "Correlated permission-mode acknowledgement
/// is only supported for Claude Code".
std::expected<void, std::string> require_correlated_permission_mode_support(agents::AgentId agent);

/// Waits at most limit for the acknowledgement. Errors: the text it carries,
/// "set_permission_mode acknowledgement channel closed", "set_permission_mode
/// timed out waiting for control_response".
ControlAck await_control_ack(std::future<ControlAck>& acknowledgement, std::chrono::milliseconds limit);

/// Records the mode for the session and tells its agent. Without
/// acknowledgement the mode is recorded at once; an ACP agent's own change
/// runs detached (on pool) and a failure or time-out puts the previous mode
/// back; Claude Code (and Codex, which refuses) get a control request, whose
/// failure is only logged. With acknowledgement (Claude Code only) the mode
/// is recorded only once the CLI confirmed it.
std::expected<void, std::string> set_session_mode(AppState& state, TaskPool& pool, std::string const& session_id,
                                                  agents::SessionMode mode, std::optional<bool> require_control_ack,
                                                  ModeChangeLimits const& limits = {});

/// Records the mode for the session without contacting any agent.
std::expected<void, std::string> sync_session_mode(AppState& state, std::string const& session_id,
                                                   agents::SessionMode mode);

}  // namespace ravel::session
