// Restarting the agent process of a session that keeps its live record but
// has no process (a stopped session, a Team lead or worker, a handover
// source): the status rule, the conversation to reopen, the spawn with
// project context and the worktree policy, and the Codex switches again.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "agents/agent_interfaces.h"
#include "agents/registry.h"
#include "app_state/session_info.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The three switches of a restart.
struct RestartSwitches {
    /// Only a handover source may restart; a conversation id is required and
    /// the row is stored as "connected" afterwards.
    bool handover_source_restore = false;
    /// Without a usable given id, look up the live, then the stored id.
    bool durable_conversation_lookup = false;
    /// Handed to the adapter: a restart after a stop the program made itself
    /// must reopen exactly the given conversation.
    bool transition_restart = false;
};

/// Nothing, or why a session of this status cannot be restarted: "Session is
/// already starting", "Session already has a connected process", "This
/// session is reserved as a handover source and cannot be resumed
/// normally", "A closed session cannot be resumed in place", or in restore
/// mode "Only a handover-source session can be restored after handover
/// failure".
std::expected<void, std::string> validate_resume_transition(SessionStatus status, bool handover_source_restore);

/// The model and effort of a resumed OpenCode session: each the stored one
/// when present, else the fallback.
std::pair<std::optional<std::string>, std::optional<std::string>> resolve_opencode_resume_runtime(
    std::optional<std::string> stored_model, std::optional<std::string> stored_effort,
    std::optional<std::string> fallback_model, std::optional<std::string> fallback_effort);

/// Starts a new agent process for the live session and publishes it with the
/// status connected. The caller holds the session's lifecycle claim and the
/// worktree lifecycle lock. Any failure leaves the session as it was, without
/// a handle.
std::expected<void, std::string> resume_session_process_inner(
    agents::AppHandle const& app, AppState& state, std::string const& session_id,
    std::optional<std::string> const& cli_session_id, std::optional<std::string> const& extra_instructions,
    RestartSwitches switches, agents::AdapterRegistry const& adapters = agents::registry::instance());

}  // namespace ravel::session
