// The orchestration session registry as AppState holds it: the managed-spawn
// half (managed_session_spawn.h) and what agent runtimes ask of it, the record
// of a managed Claude Code session's policy attestation, the fail-closed end
// of its turn, and the hand-off of its terminal stage. Until orchestration
// runs are served the application holds no registry, and every caller treats
// its absence as a failed call; every default here refuses.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "orchestration/managed_session_spawn.h"

namespace ravel {

/// The application-held registry of orchestration-owned agent sessions.
class OrchestrationAgentSessionRegistry : public ManagedSessionSpawnRegistry {
public:
    /// Whether a live orchestration agent session has this id (trimmed and
    /// written as a lower-case hyphenated UUID first). Errors:
    /// "Orchestration sessionId cannot be empty", "Orchestration sessionId
    /// must be a valid UUID", "Orchestration session registry is unavailable".
    /// The default looks the normalised id up with holds_session.
    virtual std::expected<bool, std::string> is_orchestration_agent_session(std::string const& session_id);

    /// Records a managed session's policy attestation: accepted when rejection
    /// is absent. Errors are texts such as "Session {} is not owned by the
    /// orchestrator".
    virtual std::expected<void, std::string> record_managed_claude_policy_attestation(
        std::string const& session_id, std::optional<std::string> rejection);

    /// Fails the session's current turn closed with the reason; true when its
    /// terminal stage is now to be staged for hand-off.
    virtual std::expected<bool, std::string> fail_managed_claude_policy_rejection(std::string const& session_id,
                                                                                  std::string const& reason);

    /// Durably stages and terminalises the session's terminal stage for
    /// hand-off to step completion.
    virtual std::expected<void, std::string> stage_and_terminalize_managed_agent_terminal_for_handoff(
        AppState& state, std::string const& session_id);
};

}  // namespace ravel
