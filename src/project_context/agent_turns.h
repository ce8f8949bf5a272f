// The hand-over of agent turn events to project context, which every agent
// runtime's emission calls: tool calls and results become read, edit, write,
// fingerprint, plan, activity and verification events, and turn ends end the
// turn (project_context/turn_events.h). The verification commands waiting for
// their result are kept in AppState::pending_verifications, and a finished one
// is bound to its unchanged checkout by the 75 ms capture task
// (project_context/verification_capture.h).
#pragma once

#include "agents/agent_interfaces.h"
#include "agents/normalized_event.h"

namespace ravel::project_context {

/// Passes the kinds that project context follows (text, thinking and tool
/// progress chunks, tool starts and results, turn completions, process exits,
/// interrupt results) to the project-context hook of the registered AppState
/// and, apart from stream chunks, into turn events with the session's pending
/// verifications (note_turn_event_with_scope); ignores every other kind and
/// every event of a hidden-turn session. Never fails towards the caller.
void forward_project_context_turn_event(agents::AppHandle const& app, agents::NormalizedEvent const& event);

}  // namespace ravel::project_context
