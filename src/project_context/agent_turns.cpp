/*
 * Filters one agent event and hands it to the project-context manager and the session runtime
 * found through the registered AppState. Events drop out in stages: unfollowed kinds first, then
 * hidden sessions, then stream chunks, so only tool, turn-end, exit and interrupt events reach
 * note_turn_event_with_scope. Without a runtime, the manager still gets its note but no turn event
 * follows.
 */
#include "project_context/agent_turns.h"

#include <chrono>

#include "app_state/app_state.h"
#include "platform/shell.h"
#include "project_context/hidden_turn_sessions.h"
#include "project_context/session_runtime.h"
#include "project_context/turn_events.h"
#include "shell/command_registry.h"

namespace ravel::project_context {

namespace {

// A kind added to EventKind is ignored until it is listed here, because the default answers false.
bool followed_by_project_context(agents::EventKind kind) {
    using K = agents::EventKind;
    switch (kind) {
    case K::TextDelta:
    case K::ThinkingDelta:
    case K::ToolProgress:
    case K::ToolUseStart:
    case K::ToolResult:
    case K::TurnComplete:
    case K::ProcessExited:
    case K::InterruptResult: return true;
    default: return false;
    }
}

}  // namespace

void forward_project_context_turn_event(agents::AppHandle const& app, agents::NormalizedEvent const& event) {
    if (!followed_by_project_context(event.kind())) return;
    auto state = app.shell.state<AppState>();
    if (!state || !state->project_context_manager) return;
    SessionRuntime* runtime = state->project_context_manager->session_runtime();
    using K = agents::EventKind;
    // Chunks only refresh activity and return early below, which spares them the descriptor
    // lookup.
    bool const chunk =
        event.kind() == K::TextDelta || event.kind() == K::ThinkingDelta || event.kind() == K::ToolProgress;
    // Streaming output is workspace activity, also that of a hidden session.
    if (chunk && runtime) runtime->note_activity_at("stream_chunk", std::chrono::steady_clock::now());
    // The turns of hidden helper sessions are not project-context work.
    if (is_hidden_turn_session(*state, event.session_id)) return;
    if (chunk && runtime) runtime->note_turn_activity(event.session_id);
    state->project_context_manager->note_turn_event(event);
    if (chunk || !runtime) return;
    // Stays empty for turn ends, for results no verification waits for, and when the runtime has
    // no descriptor to give.
    std::optional<ProjectDescriptor> descriptor;
    if (std::holds_alternative<agents::event::ToolUseStart>(event.payload)) {
        descriptor = runtime->try_session_descriptor(event.session_id);
    } else if (auto const* result = std::get_if<agents::event::ToolResult>(&event.payload)) {
        // The descriptor matters only for a result a verification waits for.
        if (state->pending_verifications.contains(event.session_id, result->tool_use_id))
            descriptor = runtime->try_session_descriptor(event.session_id);
    }
    note_turn_event_with_scope(state->project_context_manager, state->pending_verifications, event, descriptor,
                               &app.pool);
}

}  // namespace ravel::project_context
