/*
 * Routes one Codex event through its sinks in a fixed order. emit_event_for hands the event to
 * turn tracking, stores the figures of a rate-limit warning, then offers it to the session-event
 * path on a channel built from the session id and the event kind. The tap comes last and is
 * skipped when that path reports the event as taken.
 */
#include "agents/codex/emission.h"

#include <spdlog/spdlog.h>

#include "agents/claude_code/usage_windows.h"
#include "agents/emission/event_tap.h"
#include "agents/emission/session_events.h"
#include "agents/session_channels.h"
#include "platform/shell.h"
#include "project_context/agent_turns.h"
#include "shell/command_registry.h"

namespace ravel::agents::codex {

namespace {

// Stores what a rate-limit warning reports before it is shown.
void persist_rate_limit_windows(AppHandle const& app, AgentId agent, event::RateLimitWarning const& w) {
    std::string const agent_text(agent_id_text(agent));
    // This window is keyed by type and reset time, so it needs both; the account window below is
    // stored either way, and a warning with only a percentage still leaves a record.
    if (w.rate_limit_type && w.resets_at)
        claude_code::persist_usage_window(app, agent_text, *w.rate_limit_type, *w.resets_at);
    AccountUsageWindow window;
    window.agent_id = agent_text;
    window.window_type = w.rate_limit_type.value_or("usage");
    window.scope_id = w.scope_id;
    window.used_percent = w.used_percent;
    window.remaining_percent = w.remaining_percent;
    window.resets_at = w.resets_at;
    window.window_label = w.window_label;
    if (w.window_duration_mins) window.window_duration_mins = static_cast<std::int64_t>(*w.window_duration_mins);
    window.credits_balance = w.credits_balance;
    window.credits_unlimited = w.credits_unlimited;
    window.plan_type = w.plan_type;
    window.warning = w.warning.value_or(true);
    claude_code::persist_account_usage_window(app, std::move(window));
}

}  // namespace

std::string session_id_of(NormalizedEvent const& event) {
    // Reading the id from the JSON form works for whichever payload the event holds, at the cost
    // of serialising the whole event.
    Json form = to_json(event);
    auto it = form.find("session_id");
    return it != form.end() && it->is_string() ? it->get<std::string>() : std::string();
}

NormalizedEvent codex_event(std::string const& session_id, EventPayload payload) {
    return NormalizedEvent{AgentId::Codex, session_id, std::move(payload)};
}

void emit_event_for(AppHandle const& app, NormalizedEvent const& event) {
    project_context::forward_project_context_turn_event(app, event);
    if (auto const* warning = std::get_if<event::RateLimitWarning>(&event.payload))
        persist_rate_limit_windows(app, event.agent_id, *warning);
    std::string const channel = session_channel(AgentId::Codex, session_id_of(event), channel_of(event.kind()));
    auto emitted = emit_session_event(app, channel, event);
    // True ends the route here; false and an error both go on to the tap, so a failed emit still
    // reaches it.
    if (emitted && *emitted) return;  // orchestration or a private review took it
    if (!emitted)
        spdlog::warn("[codex] Failed to emit {} on {}: {}", event_kind_name(event.kind()), channel, emitted.error());
    tap_agent_event(app.shell, channel, event);
}

}  // namespace ravel::agents::codex
