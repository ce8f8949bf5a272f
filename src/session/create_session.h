// create_session: the staged start of one agent session. The agent is
// checked, the workspace prepared (the shared project folder or an isolated
// checkout), the session recorded in memory and in the database before its
// agent starts, the agent spawned through its adapter and the session
// published as connected. A failed start undoes what it created and keeps
// what it cannot prove safe to remove.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "agents/agent_interfaces.h"
#include "app_state/session_info.h"
#include "session/create_session_request.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The adapter of an agent kind; null when none is registered.
using AdapterLookup = std::function<std::shared_ptr<agents::AgentAdapter const>(agents::AgentId)>;

/// Starts the session and answers its SessionInfo as published ("connected"),
/// or the start's error text. Runs on a pool task; emits
/// "session-start-progress-{id}" at 5, 25, 42, 95 and 100. adapters defaults
/// to the application's registry.
std::expected<SessionInfo, std::string> create_session(agents::AppHandle const& app, AppState& state,
                                                       CreateSessionRequest const& request,
                                                       AdapterLookup const& adapters = {});

/// Counts the session's project as one more user of its recall harvester
/// (started when recall is switched on); never fails.
void ensure_harvest_watcher(agents::AppHandle const& app, AppState& state, std::string const& project_path);
/// One user less of the project's recall harvester; the last one stops it.
void release_harvest_watcher(AppState& state, std::string const& project_path);

}  // namespace ravel::session
