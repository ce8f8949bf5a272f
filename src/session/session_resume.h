// Restarting the agent of a stopped session on request of the front end,
// under the guards of the generic session lifecycle.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/registry.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// Starts a new agent process for an idle session, reopening the given
/// conversation, else the one it last had, where possible.
std::expected<void, std::string> resume_session_process(
    agents::AppHandle const& app, AppState& state, std::string const& session_id,
    std::optional<std::string> const& cli_session_id,
    agents::AdapterRegistry const& adapters = agents::registry::instance());

}  // namespace ravel::session
