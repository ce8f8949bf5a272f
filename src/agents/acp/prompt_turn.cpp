/*
 * Carries a prompt from admission to its closing events. Admission either claims turn_in_flight or
 * queues the prompt; dispatching a claimed prompt opens the mapper's turn, sends the request and
 * hands the waiting to a pool task. That task closes the turn, then either dispatches the next
 * queued prompt with the claim still held or releases the claim and reports the session idle. The
 * functions that lock the state hold it for short reads and updates, not while waiting, mapping or
 * emitting.
 */
#include "agents/acp/prompt_turn.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/emission.h"
#include "agents/acp/event_mapper.h"
#include "agents/child_reaping.h"
#include "runtime/task_pool.h"
#include "shell/command_registry.h"

namespace ravel::agents::acp {

namespace {

constexpr std::chrono::seconds kAcpTurnUpdatesWait{10};

// The usage of a prompt answer: its "usage" member when present, else the
// value at "/_meta/usage"; null means none in both places.
std::optional<Json> acp_prompt_usage(Json const& result) {
    if (!result.is_object()) return std::nullopt;
    if (auto usage = result.find("usage"); usage != result.end()) {
        // An explicit null ends the search: {"usage": null} yields none even when "_meta" carries
        // a usage.
        if (usage->is_null()) return std::nullopt;
        return *usage;
    }
    auto meta = result.find("_meta");
    if (meta == result.end() || !meta->is_object()) return std::nullopt;
    auto usage = meta->find("usage");
    if (usage == meta->end() || usage->is_null()) return std::nullopt;
    return *usage;
}

// A missing or non-string stopReason counts as a normal end, so the queue behind the turn still
// moves on.
std::string acp_stop_reason(Json const& result) {
    if (result.is_object())
        if (auto reason = result.find("stopReason"); reason != result.end() && reason->is_string())
            return reason->get<std::string>();
    return "end_turn";
}

}  // namespace

void cancel_pending_permissions(PermissionSlot& permissions) {
    // The copy keeps the handler alive, and the slot's lock ends with this statement, so the
    // cancelling runs without it.
    std::shared_ptr<AcpPermissionHandler> handler = *permissions.lock();
    if (handler) handler->cancel_all_pending();
}

AgentResult<PromptAdmission> admit_acp_prompt(AcpSessionData& state, std::string const& prompt,
                                              std::optional<std::int64_t> deadline_ms) {
    // Test and claim need one hold of the lock, or two callers could both see no turn in flight.
    // Whoever gets DispatchNow owes a dispatch, because the flag is cleared there or in the turn
    // task.
    if (!state.turn_in_flight) {
        state.turn_in_flight = true;
        return PromptAdmission::DispatchNow;
    }
    // Queued prompts are later dispatched without a deadline, so queueing this one would lose its
    // bound.
    if (deadline_ms)
        return std::unexpected(
            AgentError::send_failed("a deadline-bounded ACP dispatch cannot queue behind the turn already in flight"));
    state.pending_prompts.push_back(prompt);
    return PromptAdmission::Queued;
}

Json build_prompt_params(std::string const& acp_session_id, std::string const& prompt) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = prompt;
    Json params = Json::object();
    params["sessionId"] = acp_session_id;
    params["prompt"] = Json::array({std::move(block)});
    return params;
}

AgentResult<void> dispatch_claimed_prompt(PromptDispatch dispatch, std::string const& prompt,
                                          std::optional<std::int64_t> deadline_ms) {
    std::string acp_session_id;
    {
        auto state = dispatch.state->lock();
        acp_session_id = state->acp_session_id;
        // A cancel time left over from the previous turn could make the new turn's task give up
        // after its first wait.
        state->cancel_requested_at.reset();
    }
    // The turn is opened before the request goes out, so that updates arriving at once find it
    // open.
    dispatch.mapper->begin_turn();
    set_acp_session_status(dispatch.app, dispatch.session_id, SessionStatus::Connected);
    auto started = dispatch.client.begin_request_before_deadline("session/prompt",
                                                                 build_prompt_params(acp_session_id, prompt), deadline_ms);
    if (started) {
        // The task takes over both the dispatch and the request; neither may be used here
        // afterwards.
        dispatch.app.pool.spawn([dispatch = std::move(dispatch), request = std::move(*started)]() mutable {
            run_acp_turn_task(std::move(dispatch), std::move(request));
        });
        return {};
    }
    AcpClientError const& error = started.error();
    // No turn task exists on this path, so nothing else would clear the flag, and later prompts
    // would queue or be refused without end.
    cancel_pending_permissions(*dispatch.permissions);
    auto events =
        dispatch.mapper->finish_turn(TurnOutcome::failed(fmt::format("session/prompt was not enqueued: {}", error.message())));
    {
        auto state = dispatch.state->lock();
        // Prompts left in the queue would wait until some later prompt's turn ended and then run
        // after it.
        state->pending_prompts.clear();
        state->turn_in_flight = false;
    }
    set_acp_session_status(dispatch.app, dispatch.session_id, SessionStatus::Idle);
    for (auto const& event : events) emit_event_for(dispatch.app, event);
    // Only under a deadline does a cancelled enqueue mean that the time ran out; otherwise it is
    // reported as a failed send.
    if (deadline_ms && error.kind == AcpClientError::Kind::Cancelled) return std::unexpected(AgentError::effect_deadline_elapsed());
    return std::unexpected(AgentError::send_failed(fmt::format("session/prompt enqueue failed: {}", error.message())));
}

void run_acp_turn_task(PromptDispatch dispatch, AcpPendingRequest request) {
    std::string const& session_id = dispatch.session_id;
    // The answer, or none when the user cancelled the turn and the agent
    // stayed silent past the bound: a wedged agent must not keep the turn
    // (and the prompts behind it) open until the session is shut down.
    std::optional<std::expected<Json, AcpClientError>> answered;
    for (;;) {
        // The wait is cut into 200 ms slices so that a cancel is noticed. With the default bound
        // of 5 s, a silent turn is given up roughly 5 to 5.2 s after the cancel.
        answered = request.wait_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
        if (answered) break;
        auto const asked = dispatch.state->lock()->cancel_requested_at;
        if (asked && std::chrono::steady_clock::now() - *asked >= dispatch.cancel_answer_wait) break;
    }
    std::optional<TurnOutcome> outcome;
    // Stays false after a failure or a silent cancel, which drops the waiting prompts; only an
    // answer whose stop reason is not "cancelled" lets them run.
    bool continue_queue = false;
    if (!answered) {
        spdlog::warn("[acp {}] the agent did not answer the cancelled turn within {}; closing it", session_id,
                     duration_debug_text(dispatch.cancel_answer_wait));
        cancel_pending_permissions(*dispatch.permissions);
        outcome = TurnOutcome::completed("cancelled");
    } else if (auto& answer = *answered; !answer) {
        std::string const text = answer.error().message();
        spdlog::warn("[acp {}] prompt failed: {}", session_id, text);
        cancel_pending_permissions(*dispatch.permissions);
        outcome = TurnOutcome::failed(fmt::format("session/prompt failed: {}", text));
    } else {
        std::string stop_reason = acp_stop_reason(*answer);
        spdlog::debug("[acp {}] prompt finished: stopReason={}", session_id, stop_reason);
        continue_queue = stop_reason != "cancelled";
        outcome = TurnOutcome::completed(std::move(stop_reason), acp_prompt_usage(*answer));
    }
    // Updates sent before the answer were queued before it arrived: let them
    // reach the turn before it closes.
    if (dispatch.notifications && !wait_for_queued_notifications(*dispatch.notifications, kAcpTurnUpdatesWait))
        spdlog::warn("[acp {}] turn closed before its earlier updates were mapped", session_id);
    auto events = dispatch.mapper->finish_turn(*outcome);

    std::optional<std::string> next;
    {
        auto state = dispatch.state->lock();
        if (continue_queue && !state->pending_prompts.empty()) {
            next = std::move(state->pending_prompts.front());
            state->pending_prompts.pop_front();
        } else if (!continue_queue) {
            state->pending_prompts.clear();
        }
        // The claim passes to the next prompt without a gap: if "b" was waiting, the flag stays
        // true and a prompt arriving now queues instead of overtaking it.
        state->turn_in_flight = next.has_value();
    }
    // Emitted once the flag is settled, so a prompt sent in reaction meets the new state, and
    // before the next dispatch, so the events of two turns do not mix.
    for (auto const& event : events) emit_event_for(dispatch.app, event);

    if (next) {
        spdlog::debug("[acp {}] dispatching queued prompt at turn boundary", session_id);
        // session_id refers into dispatch, which the next statement moves from; the warning needs
        // its own copy.
        std::string const label = session_id;
        // A failed dispatch has already closed its turn, dropped the queue and set the status to
        // idle, so a warning is all that remains to do.
        if (auto sent = dispatch_claimed_prompt(std::move(dispatch), *next, std::nullopt); !sent)
            spdlog::warn("[acp {}] queued prompt could not be dispatched: {}", label, sent.error().message());
        return;
    }
    set_acp_session_status(dispatch.app, session_id, SessionStatus::Idle);
}

}  // namespace ravel::agents::acp
