// The one way out of every Codex session event: project-context turn
// tracking, the rate-limit windows, the session's chat or activity channel
// through the single session-event path, and the remote event bus.
#pragma once

#include <string>

#include "agents/agent_interfaces.h"
#include "agents/normalized_event.h"

namespace ravel::agents::codex {

/// The event's "session_id" as its JSON form writes it (empty when none).
std::string session_id_of(NormalizedEvent const& event);

/// Emits one event on "codex-activity-{id}" (tool, agent-preparing,
/// sub-agent and task kinds) or "codex-chat-{id}" (every other kind). Never
/// fails towards the caller; failures are logged.
void emit_event_for(AppHandle const& app, NormalizedEvent const& event);

/// A Codex event of the session.
NormalizedEvent codex_event(std::string const& session_id, EventPayload payload);

}  // namespace ravel::agents::codex
