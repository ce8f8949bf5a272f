/*
 * Routes each session event to one of three places: the managed-agent observer, the review gates,
 * or the front end with the in-process listeners. emit_session_event finds the session id in the
 * payload and asks the observer first, then the gates, and emits only if neither takes the event.
 * A staged event is finished later by deliver_staged_terminal_event on the task pool, which offers
 * it to the gates and the front end in the same order. A result of true means the event was taken
 * over or deferred, false that it was emitted at once.
 */
#include "agents/emission/session_events.h"

#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "agents/emission/session_event_listeners.h"
#include "agents/session_channels.h"
#include "app_state/app_state.h"
#include "platform/shell.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"

namespace ravel::agents {

namespace {

constexpr std::string_view kOrchestrationRunEvent = "orchestration-run-event";

// Emits to the front end when the name passes the shell's check.
std::expected<bool, std::string> emit_to_front_end(Shell& shell, std::string_view event_name, Json const& payload) {
    // Refused before anything is sent, so the in-process listeners do not hear an event with an
    // illegal name either.
    if (!is_valid_event_name(event_name)) return std::unexpected(illegal_event_name_error(event_name));
    shell.emit(event_name, payload);
    notify_session_event_listeners(shell, event_name, payload);
    return false;
}

// False when there are no sinks or they do not take the event. The event is passed by value, so
// the caller still has its own to emit.
bool offer_to_review_gates(AppState& state, std::string const& session_id, Json event) {
    return state.review_gate_sinks && state.review_gate_sinks->publish(session_id, std::move(event));
}

// The deferred delivery of a staged terminal event: orchestration settles the
// turn first, announces its run events, and only then does the terminal event
// go on to the review gates and the front end.
void deliver_staged_terminal_event(Shell& shell, ManagedAgentEventObserver& observer,
                                   std::shared_ptr<ManagedAgentTerminalStage> stage, std::string const& session_id,
                                   Json const& event, std::string const& event_name) {
    auto state = shell.state<AppState>();
    if (!state) {
        // The state is managed before the window exists; a running
        // application always has it.
        std::fputs("state() called before manage() for ravel::AppState\n", stderr);
        std::abort();
    }
    auto announced = observer.terminalize_managed_agent_terminal_stage(*state, std::move(stage));
    if (!announced) {
        spdlog::error("[orchestration {}] native fatal terminalization failed: {}", session_id, announced.error());
        // Without a settled turn the terminal event goes neither to the gates nor to the front
        // end; the log entry is what remains of it.
        return;
    }
    for (Json const& run_event : *announced) {
        auto sent = emit_to_front_end(shell, kOrchestrationRunEvent, run_event);
        if (!sent) {
            // A run event that cannot be sent does not hold back the next ones or the terminal
            // event.
            spdlog::warn("[orchestration {}] deferred lifecycle event delivery failed: {}", session_id, sent.error());
        }
    }
    if (offer_to_review_gates(*state, session_id, event)) return;
    auto sent = emit_to_front_end(shell, event_name, event);
    if (!sent) spdlog::error("[orchestration {}] deferred terminal delivery failed: {}", session_id, sent.error());
}

}  // namespace

// Tries the keys in the listed order and takes the first that holds a string; other types are
// passed over. For example, a session_id of 7 beside a sessionId of "a" gives "a".
std::optional<std::string> session_key_of(Json const& event) {
    if (!event.is_object()) return std::nullopt;
    for (char const* key : {"session_id", "sessionId", "wexel_session_id", "wexelSessionId"}) {
        auto it = event.find(key);
        if (it != event.end() && it->is_string()) return it->get<std::string>();
    }
    return std::nullopt;
}

std::expected<bool, std::string> emit_session_event(AppHandle const& app, std::string_view event_name,
                                                    Json const& payload) {
    std::optional<std::string> session_id = session_key_of(payload);
    if (!session_id) return emit_to_front_end(app.shell, event_name, payload);
    auto state = app.shell.state<AppState>();
    if (!state) return emit_to_front_end(app.shell, event_name, payload);

    if (auto observer = app.shell.state<ManagedAgentEventObserver>()) {
        StageAnswer answer = observer->observe_and_stage_managed_agent_event(*state, *session_id, payload);
        switch (answer.kind) {
        case StageAnswer::Kind::Staged:
            // The task outlives this call, so the payload, id and name are copied into it. The
            // shell is held by plain pointer and must still exist when the task runs.
            app.pool.spawn([shell = &app.shell, observer, stage = std::move(answer.stage), session_id = *session_id,
                            event = payload, name = std::string(event_name)]() mutable {
                deliver_staged_terminal_event(*shell, *observer, std::move(stage), session_id, event, name);
            });
            return true;
        case StageAnswer::Kind::Error:
            // The event is not lost on this error: it goes on to the gates and the front end like
            // one that was not staged.
            spdlog::error("[orchestration {}] native terminal attestation failed: {}", *session_id, answer.error);
            break;
        case StageAnswer::Kind::NotStaged: break;
        }
    }

    if (offer_to_review_gates(*state, *session_id, payload)) return true;
    return emit_to_front_end(app.shell, event_name, payload);
}

std::expected<bool, std::string> emit_session_event(AppHandle const& app, std::string_view event_name,
                                                    NormalizedEvent const& event) {
    return emit_session_event(app, event_name, to_json(event));
}

}  // namespace ravel::agents
