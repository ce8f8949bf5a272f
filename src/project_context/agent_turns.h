// The hand-over of agent turn events to project context.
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
