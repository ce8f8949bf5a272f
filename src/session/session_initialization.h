// initialize_session: asks the agent of a running session to initialise and
// report its capabilities.
#pragma once

#include <expected>
#include <string>

namespace ravel {
class AppState;
}

namespace ravel::session {

/// Refuses orchestration-owned sessions; for Claude Code and Codex records
/// and sends the initialize control request (its answer is routed by its
/// request id), for the ACP agents awaits the handle's own capability
/// initialisation. Errors: the refusal, "Session not found: {}", the agent
/// error's text.
std::expected<void, std::string> initialize_session(AppState& state, std::string const& session_id);

}  // namespace ravel::session
