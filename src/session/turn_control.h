// Acting on a live session's running agent without restarting it: stopping
// the turn in progress, and changing its reasoning effort or its model.
#pragma once

#include <expected>
#include <string>

namespace ravel {
class AppState;
}

namespace ravel::session {

/// Asks the agent to stop its current turn (an "interrupt" control request,
/// recorded as pending until the agent answers).
std::expected<void, std::string> interrupt_session(AppState& state, std::string const& session_id);

/// Hands the effort text, unchanged, to the session's agent.
std::expected<void, std::string> set_session_effort(AppState& state, std::string const& session_id,
                                                    std::string const& effort);

/// Hands the model to the session's agent; an agent that cannot change its
/// model itself gets a "set_model" control request instead (recorded as
/// pending until it answers).
std::expected<void, std::string> set_session_model(AppState& state, std::string const& session_id,
                                                   std::string const& model);

}  // namespace ravel::session
