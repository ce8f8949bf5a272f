// The one way out of every ACP session event, and the session status an ACP
// turn keeps in the application state and the database.
#pragma once

#include <string>

#include "agents/agent_interfaces.h"
#include "agents/normalized_event.h"
#include "app_state/session_info.h"

namespace ravel::agents::acp {

/// Offers the event to project-context turn tracking, emits it on the
/// session's chat or activity channel (a kind ACP sessions do not emit is
/// dropped with a warning) and, unless orchestration or a review gate took
/// it, hands it to the remote event bus. Never fails towards the caller.
void emit_event_for(AppHandle const& app, NormalizedEvent const& event);

/// Changes the session's live status when it is "starting", "connected" or
/// "idle" and then stores it; "handover-source" and "closed" stay. A storage
/// failure is logged.
void set_acp_session_status(AppHandle const& app, std::string const& session_id, SessionStatus status);

}  // namespace ravel::agents::acp
