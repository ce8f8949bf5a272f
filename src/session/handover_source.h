// A session reserved as the source of a handover: the reservation rule, the
// live record rebuilt from its stored row after a restart, and the restore
// that brings the source back on its own conversation after a failed
// handover.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/registry.h"
#include "app_state/session_info.h"

namespace ravel {
class AppState;
class TaskPool;
struct PersistedSession;
}  // namespace ravel

namespace ravel::session {

/// The status a session of this status gets when it is reserved as a
/// handover source (connected and idle), else the refusal: "A starting
/// session cannot become a handover source", "Session is already reserved
/// as a handover source", "A closed session cannot become a handover source".
std::expected<SessionStatus, std::string> handover_source_transition(SessionStatus current);

/// The live record of a stored handover source (status handover-source).
/// Refuses a row not stored as "handover-source", an agent id other than
/// "claude_code", "codex" or "opencode", and a creation time that is not
/// RFC 3339; the worktree project path's own failure passes through.
std::expected<SessionInfo, std::string> persisted_handover_source_session(PersistedSession const& row);

/// Makes sure the session table holds the session: a live record wins;
/// otherwise the stored row is rebuilt and inserted unless one appeared
/// meanwhile.
std::expected<void, std::string> materialize_persisted_handover_source(AppState& state,
                                                                       std::string const& session_id);

/// True when the session's agent still runs; a handle whose process ended is
/// removed and shut down (a failed shutdown is only logged).
bool reconcile_handover_source_process(AppState& state, TaskPool& pool, std::string const& session_id);

/// Brings a handover source back after a failed handover: the running agent
/// is kept, else a new one reopens exactly its conversation; the row becomes
/// "connected" and open.
std::expected<void, std::string> restore_handover_source(
    agents::AppHandle const& app, AppState& state, std::string const& session_id,
    std::optional<std::string> const& cli_session_id,
    agents::AdapterRegistry const& adapters = agents::registry::instance());

}  // namespace ravel::session
