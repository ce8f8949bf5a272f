/*
 * Sends each front-end event outwards in a fixed order: the session-event path first, then the
 * project-context tracker, then the event tap. The event is serialized once and the same JSON goes
 * to the first and last of these, while the tracker gets an agent-neutral form built by a visitor
 * over the payload. If the first step takes the event, the other two don't see it.
 */
#include "agents/claude_code/claude_emission.h"

#include <spdlog/spdlog.h>

#include "agents/emission/event_tap.h"
#include "agents/emission/session_events.h"
#include "project_context/agent_turns.h"
#include "shell/command_registry.h"

namespace ravel::agents::claude_code {

namespace {

// Visitor for the payload variant. An exact overload is preferred to the template, so a kind
// without its own overload falls through to none; a new kind that project context should follow
// needs an overload here, as the compiler won't ask for one.
struct ProjectContextForm {
    std::optional<EventPayload> operator()(fe::TextDelta const& e) const { return event::TextDelta{e.text}; }
    std::optional<EventPayload> operator()(fe::ThinkingDelta const& e) const {
        return event::ThinkingDelta{e.thinking};
    }
    std::optional<EventPayload> operator()(fe::ToolUseStart const& e) const {
        return event::ToolUseStart{e.tool_use_id, e.tool_name, e.tool_input};
    }
    std::optional<EventPayload> operator()(fe::ToolResult const& e) const {
        return event::ToolResult{e.tool_use_id, e.content, e.is_error};
    }
    std::optional<EventPayload> operator()(fe::ToolProgress const& e) const {
        return event::ToolProgress{e.tool_use_id, e.tool_name, e.elapsed_seconds, std::nullopt};
    }
    std::optional<EventPayload> operator()(fe::TurnComplete const& e) const {
        // Only the two reasons are copied; the other fields of the turn keep their defaults.
        event::TurnComplete turn;
        turn.stop_reason = e.stop_reason;
        turn.terminal_reason = e.terminal_reason;
        return turn;
    }
    std::optional<EventPayload> operator()(fe::ProcessExited const& e) const {
        return event::ProcessExited{e.exit_code, e.stderr_tail, e.elapsed_ms};
    }
    std::optional<EventPayload> operator()(fe::InterruptResult const& e) const {
        return event::InterruptResult{e.success, e.error};
    }
    template <class Other>
    std::optional<EventPayload> operator()(Other const&) const {
        return std::nullopt;
    }
};

}  // namespace

std::optional<NormalizedEvent> normalize_project_context_event(FrontendEvent const& event) {
    auto payload = std::visit(ProjectContextForm{}, event.payload);
    if (!payload) return std::nullopt;
    return NormalizedEvent{AgentId::ClaudeCode, event.session_id, std::move(*payload)};
}

void emit_or_warn(AppHandle const& app, std::string_view event_name, FrontendEvent const& event) {
    Json payload = to_json(event);
    auto emitted = emit_session_event(app, event_name, payload);
    // The result has three outcomes: an error is logged and the later steps go on, true means the
    // event was taken and ends here, and false goes on without a log line.
    if (!emitted) {
        spdlog::warn("[message-router] Failed to emit {}: {}", frontend_kind_label(event.kind()), emitted.error());
    } else if (*emitted) {
        return;  // orchestration or a review gate took it
    }
    // A kind that normalizes to none skips the tracker but still reaches the tap below.
    if (auto normalized = normalize_project_context_event(event)) {
        project_context::forward_project_context_turn_event(app, *normalized);
    }
    tap_agent_event(app.shell, event_name, payload);
}

}  // namespace ravel::agents::claude_code
