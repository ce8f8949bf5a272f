// Control requests that session commands send to a live agent, recorded as
// pending before they are written, so that no answer can arrive for an id
// nobody knows yet.
#pragma once

#include <string>

#include "agents/agent_interfaces.h"
#include "app_state/app_state.h"

namespace ravel::session {

/// Sends a control request through the handle while the caller holds the
/// live handles' lock: records kind under a fresh "req_" id first (the
/// pending control requests' lock taken inside the live handles'), then
/// sends with that id. A handle that chose its own id has the record moved
/// to it; a failed send leaves no record. The id, or the agent error.
agents::AgentResult<std::string> send_recorded_control_request(AppState& state, agents::AgentProcessHandle& handle,
                                                               agents::ControlRequestPayload payload,
                                                               ControlRequestKind kind);

/// Removes the id from the pending control requests, then from the
/// acknowledgement waiters, each under its own lock in turn.
void forget_control_request(AppState& state, std::string const& request_id);

}  // namespace ravel::session
