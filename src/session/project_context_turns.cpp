#include "session/project_context_turns.h"

#include "app_state/app_state.h"
#include "platform/shell.h"
#include "session/hidden_turn_sessions.h"
#include "shell/command_registry.h"

namespace ravel::session {

namespace {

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
    // The turns of hidden helper sessions are not project-context work.
    if (is_hidden_turn_session(*state, event.session_id)) return;
    state->project_context_manager->note_turn_event(event);
}

}  // namespace ravel::session
