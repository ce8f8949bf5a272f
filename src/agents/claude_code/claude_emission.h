// The one way out of a Claude Code session's front-end events: the
// session-event path (orchestration and review gates look first), then the
// project-context turn tracker and the remote event bus.
#pragma once

#include <optional>
#include <string_view>

#include "agents/agent_interfaces.h"
#include "agents/claude_code/frontend_event.h"
#include "agents/normalized_event.h"

namespace ravel::agents::claude_code {

/// Emits event under event_name through emit_session_event. Unless
/// orchestration or a review gate took it, the kinds project context follows
/// go on to its turn tracker and the event to the remote bus. A failed
/// emission is logged ("[message-router] Failed to emit {label}: {error}")
/// and the later steps still run. Never fails towards the caller.
void emit_or_warn(AppHandle const& app, std::string_view event_name, FrontendEvent const& event);

/// The agent-neutral form of the eight kinds project context follows
/// ("text_delta", "thinking_delta", "tool_use_start", "tool_result",
/// "tool_progress", "turn_complete" with its stop and terminal reasons only,
/// "process_exited", "interrupt_result"); none for every other kind.
std::optional<NormalizedEvent> normalize_project_context_event(FrontendEvent const& event);

}  // namespace ravel::agents::claude_code
