/*
 * Sends a session event outward in a fixed order: project-context tracking, the session's channel,
 * then the remote tap, where each step can end the path. It also changes a session's status, first
 * in the shared session map under its lock and then in the database. Failures end in a log line
 * and are not returned to the caller.
 */
#include "agents/acp/emission.h"

#include <spdlog/spdlog.h>

#include "agents/emission/event_tap.h"
#include "agents/emission/session_events.h"
#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "platform/shell.h"
#include "project_context/agent_turns.h"
#include "shell/command_registry.h"
#include "storage/session_store.h"

namespace ravel::agents::acp {

void emit_event_for(AppHandle const& app, NormalizedEvent const& event) {
    // Runs before the channel lookup, so a kind that is dropped below still reaches turn tracking.
    project_context::forward_project_context_turn_event(app, event);
    std::optional<SessionChannel> which = acp_channel_of(event.kind());
    if (!which) {
        spdlog::warn("[acp] emit_event_for on unmapped variant: {} {}", event_kind_name(event.kind()),
                     dump_json(to_json(event)));
        return;
    }
    std::string const channel = session_channel(event.agent_id, event.session_id, *which);
    auto emitted = emit_session_event(app, channel, event);
    if (emitted && *emitted) return;  // orchestration staging or a review gate took it
    // A failed emit falls through, so the tap still gets the event.
    if (!emitted) spdlog::warn("[acp] Failed to emit on {}: {}", channel, emitted.error());
    tap_agent_event(app.shell, channel, event);
}

void set_acp_session_status(AppHandle const& app, std::string const& session_id, SessionStatus status) {
    auto state = app.shell.state<AppState>();
    if (!state) return;
    bool changed = false;
    {
        auto sessions = state->sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) {
            SessionStatus const now = it->second.status;
            if (now == SessionStatus::Starting || now == SessionStatus::Connected || now == SessionStatus::Idle) {
                it->second.status = status;
                changed = true;
            }
        }
    }
    // The map's lock is released here, so the database write does not hold it.
    if (!changed || !state->db) return;
    std::string_view const text = session_status_text(status);
    if (auto stored = update_session_status(*state->db, session_id, text); !stored)
        spdlog::warn("[acp {}] failed to persist {} status: {}", session_id, text, stored.error().message());
}

}  // namespace ravel::agents::acp
