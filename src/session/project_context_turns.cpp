/*
 * Passes agent events on to the project-context manager and marks activity for streamed output.
 * The order of the checks decides what counts: the workspace mark comes before the hidden-session
 * test, the per-turn mark and the turn event after it.
 */
#include "session/project_context_turns.h"

#include <chrono>

#include "app_state/app_state.h"
#include "platform/shell.h"
#include "project_context/session_runtime.h"
#include "session/hidden_turn_sessions.h"
#include "shell/command_registry.h"

namespace ravel::session {

namespace {

// Kinds not listed are dropped, so a new event kind reaches the manager only once it has a case
// here.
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
    // May be null: the activity marks are then skipped, while the turn event still goes to the
    // manager.
    project_context::SessionRuntime* runtime = state->project_context_manager->session_runtime();
    using K = agents::EventKind;
    bool const chunk =
        event.kind() == K::TextDelta || event.kind() == K::ThinkingDelta || event.kind() == K::ToolProgress;
    // Streaming output is workspace activity, also that of a hidden session.
    if (chunk && runtime) runtime->note_activity_at("stream_chunk", std::chrono::steady_clock::now());
    // The turns of hidden helper sessions are not project-context work.
    if (is_hidden_turn_session(*state, event.session_id)) return;
    if (chunk && runtime) runtime->note_turn_activity(event.session_id);
    state->project_context_manager->note_turn_event(event);
}

}  // namespace ravel::session
