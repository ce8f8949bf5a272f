/*
 * Drives one Codex app-server session: it turns the calls of the agent interface into requests to
 * the child and keeps the settings that go with them. Model, effort, tier, policy and multi-agent
 * mode are stored locally and sent with the next turn/start; plan mode is also offered to the
 * app-server at once. Thread and turn ids live in the shared ThreadState, and a turn needs a
 * thread id there first. The detached_ methods return closures over shared state, so that the work
 * can run without the handle. Waits for an answer are bounded, except a thread start given no
 * limit.
 */
#include "agents/codex/process_handle.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "agents/codex/discovery.h"
#include "agents/codex/emission.h"
#include "agents/codex/json_members.h"
#include "agents/codex/notifications.h"
#include "agents/codex/server_requests.h"
#include "core/random.h"
#include "core/text.h"

namespace ravel::agents::codex {

namespace {
constexpr std::chrono::seconds kPassthroughLimit{30};  // a passthrough request's longest wait


AgentError codex_refusal(std::string text) { return AgentError::not_supported(AgentId::Codex, std::move(text)); }

AgentError client_send_failure(ClientError const& error) { return AgentError::send_failed(error.message()); }

// A request's answer, waited for without a limit unless one is given;
// nothing when the limit passed first.
std::optional<std::expected<Json, ClientError>> answer_within(CodexClient& client, std::string const& method,
                                                              Json params,
                                                              std::optional<std::chrono::milliseconds> limit) {
    // Without a limit the optional returned is always filled, with a reply or an error. Callers
    // rely on this: they read *limit in their timeout messages once they see an empty optional.
    if (!limit) return client.send_request(method, std::move(params));
    return client.send_request_within(method, std::move(params), *limit);
}

}  // namespace

// Has three kinds of outcome: no answer within the limit is a send failure, an error reply is a
// protocol error, and a reply without a thread id is a success holding nothing. Callers must
// therefore test the inner optional as well.
AgentResult<std::optional<std::string>> send_thread_start(CodexClient& client, std::string const& session_id,
                                                          Json params, std::optional<std::chrono::milliseconds> limit) {
    // The level is tested first because dump_json would otherwise run even with debug logging off.
    // It has to happen before params is moved into the request.
    if (spdlog::should_log(spdlog::level::debug))
        spdlog::debug("[codex {}] sending thread/start with params: {}", session_id, dump_json(params));
    auto answered = answer_within(client, "thread/start", std::move(params), limit);
    if (!answered) {
        spdlog::warn("[codex {}] thread/start was not answered within {}", session_id, duration_debug_text(*limit));
        return std::unexpected(AgentError::send_failed(
            fmt::format("thread/start was not answered within {}", duration_debug_text(*limit))));
    }
    auto& reply = *answered;
    if (!reply) {
        spdlog::error("[codex {}] thread/start failed: {} — check Codex CLI version + wire format", session_id,
                      reply.error().message());
        return std::unexpected(AgentError::protocol(fmt::format("thread/start failed: {}", reply.error().message())));
    }
    // A reply of {"thread":{"id":"t1"}} gives "t1"; without `thread` or its `id` the result is
    // empty rather than an error.
    Json const* thread = member(*reply, "thread");
    return thread ? string_member(*thread, "id") : std::nullopt;
}

// Asks for the turn to stop and waits for the acknowledgement for at most `wait`. Just an error
// reply counts as failure; silence counts as success, so success does not prove that the turn has
// ended.
AgentResult<void> interrupt_turn(std::chrono::milliseconds wait, CodexClient& client, std::string const& session_id,
                                 std::string const& thread_id, std::string const& turn_id) {
    Json params = Json::object();
    params["threadId"] = thread_id;
    params["turnId"] = turn_id;
    auto reply = client.send_request_within("turn/interrupt", std::move(params), wait);
    if (!reply) {
        spdlog::warn(
            "[codex {}] turn/interrupt ack timed out after {} — interrupt was dispatched; not holding the session lock "
            "for a wedged app-server",
            session_id, duration_debug_text(wait));
        return {};
    }
    if (!*reply) return std::unexpected(client_send_failure(reply->error()));
    return {};
}

// Returns the default model's name and whether the app-server answered properly. The event with
// the models is emitted just in that case; after a timeout or an error the pair is (nothing,
// false) and no event goes out.
std::pair<std::optional<std::string>, bool> refresh_model_list(AppHandle const& app, CodexClient& client,
                                                               std::string const& session_id,
                                                               std::chrono::milliseconds limit) {
    auto reply = client.send_request_within("model/list", Json::object(), limit);
    if (!reply) {
        spdlog::warn("[codex {}] model/list timed out after {}; selector will fall back to static manifest",
                     session_id, duration_debug_text(limit));
        return {std::nullopt, false};
    }
    if (!*reply) {
        spdlog::warn("[codex {}] model/list failed ({}); selector will fall back to static manifest", session_id,
                     reply->error().message());
        return {std::nullopt, false};
    }
    Json const* data = member(**reply, "data");
    // An answer without a `data` array still counts as an answer: it yields an empty list, which
    // is emitted, and no default model.
    Json models = data && data->is_array() ? *data : Json::array();
    std::optional<std::string> default_model;
    for (auto const& entry : models) {
        // A missing flag gives an empty optional, which differs from true, so the entry is
        // skipped. The first flagged entry with a non-empty name wins: with A unflagged, B flagged
        // but nameless and C flagged, the result is C.
        if (bool_member(entry, "isDefault") != true) continue;
        auto name = model_entry_name(entry);
        if (name && !name->empty()) {
            default_model = std::move(name);
            break;
        }
    }
    event::CapabilitiesDiscovered found;
    // Moved just after the loop, which still reads the entries.
    found.models = std::move(models);
    emit_event_for(app, codex_event(session_id, std::move(found)));
    return {std::move(default_model), true};
}

// The multi-agent flag and the policy sit behind shared pointers because detached closures write
// them, possibly without the handle. Multi-agent, plan mode and the native collaboration flag
// start off; the other settings come from parts.
CodexProcessHandle::CodexProcessHandle(CodexHandleParts parts)
    : app_(parts.app),
      session_id_(std::move(parts.session_id)),
      child_(std::move(parts.child)),
      client_(std::move(parts.client)),
      thread_state_(std::move(parts.thread_state)),
      multi_agent_(std::make_shared<AsyncLocked<bool>>(false)),
      policy_(std::make_shared<AsyncLocked<CodexSessionPolicy>>(parts.policy)),
      model_(std::move(parts.model)),
      effort_(std::move(parts.effort)),
      service_tier_(std::move(parts.service_tier)),
      plan_mode_(false),
      native_collaboration_mode_(false),
      default_model_(std::move(parts.default_model)),
      timing_(parts.timing) {}

// Never blocks: a lock held elsewhere is taken to mean that the child is in use and so still
// running. With the lock obtained, the answer is whether the slot still holds a child; the system
// is not asked.
bool CodexProcessHandle::is_running() const {
    auto guard = child_->child()->try_lock();
    if (!guard) return true;
    return guard->has_value();
}

// Builds turn/start from the current settings and waits until the app-server accepts the turn, not
// until the turn ends. Each setting is copied under its own short lock, so none is locked while
// the request is out, and a setter called meanwhile applies to the next turn. deadline_ms limits
// the sending; the wait for the answer has its own limit.
AgentResult<void> CodexProcessHandle::start_turn(std::string prompt, std::optional<std::int64_t> deadline_ms) {
    auto thread_id = thread_state_->thread_id();
    if (!thread_id) return std::unexpected(AgentError::protocol("no thread/started yet"));
    CodexSessionPolicy const policy = *policy_->lock();
    bool const plan = *plan_mode_.lock();
    bool const native = *native_collaboration_mode_.lock();
    // The adjusted policy and text are for this turn alone. The stored policy stays as it was, so
    // leaving plan mode needs nothing restored.
    auto [turn_policy, text] = apply_plan_mode(policy, plan, native, std::move(prompt));

    Json input = Json::object();
    input["type"] = "text";
    input["text"] = std::move(text);
    Json params = Json::object();
    params["threadId"] = *thread_id;
    params["input"] = Json::array({std::move(input)});
    params["sandboxPolicy"] = as_turn_sandbox_policy(turn_policy);
    params["approvalPolicy"] = codex_approval_text(turn_policy.approval);
    // A model that is empty or just spaces is left out of the request instead of being sent as a
    // name. An unset service tier is left out in the same way.
    if (auto model = *model_.lock(); model && !trim(*model).empty()) params["model"] = *model;
    if (auto tier = *service_tier_.lock()) params["serviceTier"] = tier->to_json();
    std::optional<std::string> const effort = *effort_.lock();
    // Multi-agent mode overrides the chosen effort without changing it: with "high" stored, turns
    // send "ultra" while the mode is on and go back to "high" once it is off. Without the mode, an
    // effort that does not normalise leaves the key out.
    if (*multi_agent_->lock()) {
        params["effort"] = "ultra";
    } else if (auto normalized = normalize_codex_reasoning_effort(effort)) {
        params["effort"] = *normalized;
    }

    // Sending and answering are separate steps so that they can have separate limits: deadline_ms
    // applies up to the dispatch, and turn_start_wait counts from after it.
    auto pending = client_.start_request_before_deadline("turn/start", std::move(params), deadline_ms);
    if (!pending) {
        // A passed deadline gets an error of its own, so the caller can tell it from a failed
        // send.
        if (pending.error().kind == ClientError::Kind::OrchestrationEffectDeadlineExceeded)
            return std::unexpected(AgentError::effect_deadline_elapsed());
        return std::unexpected(client_send_failure(pending.error()));
    }
    // An app-server that stays alive but never accepts the turn must not
    // hold the caller (and the live-handle table it holds) for ever.
    auto answered = std::move(*pending).response_until(std::chrono::steady_clock::now() + timing_.turn_start_wait);
    if (!answered)
        return std::unexpected(AgentError::send_failed(
            fmt::format("turn/start was not answered within {}", duration_debug_text(timing_.turn_start_wait))));
    auto& reply = *answered;
    if (!reply) return std::unexpected(client_send_failure(reply.error()));
    // The turn id is noted for later interrupts. A reply without one is still a success; the turn
    // is then merely not noted here.
    if (auto turn = string_member(*reply, "turnId")) thread_state_->note_turn_accepted(*turn);
    return {};
}

// Sends without a deadline, though the wait for the answer stays bounded by turn_start_wait.
AgentResult<void> CodexProcessHandle::send_user_message(std::string message) {
    return start_turn(std::move(message), std::nullopt);
}

// The request layer takes its deadline in epoch milliseconds, so the steady-clock time is
// converted first. It does not shorten the wait for the answer.
AgentResult<void> CodexProcessHandle::send_user_message_before_deadline(std::string message,
                                                                        std::chrono::steady_clock::time_point deadline) {
    return start_turn(std::move(message), steady_to_epoch_ms(deadline));
}

AgentResult<void> CodexProcessHandle::send_tool_result(std::string, bool) {
    return std::unexpected(
        codex_refusal("send_tool_result (Codex uses server-initiated approvals — see approvals::build_response_for)"));
}

AgentResult<void> CodexProcessHandle::apply_mode(SessionMode) {
    return std::unexpected(codex_refusal("apply_mode (Codex uses orthogonal sandbox + approval policy)"));
}

// Tries to switch the thread's collaboration mode on the app-server and returns true just when the
// update was answered without an error. Failures are logged, not returned, because plan mode can
// fall back to a preamble. The result is not stored here: the callers set
// native_collaboration_mode_ from it, and start_turn reads that flag.
bool CodexProcessHandle::try_set_native_collaboration_mode(bool enabled,
                                                           std::optional<std::chrono::milliseconds> limit) {
    auto thread_id = thread_state_->thread_id();
    if (!thread_id) return false;
    // The update needs a concrete model name. The session's own model comes first, then the
    // default learnt from model/list: an empty model_ with a default of "m1" gives "m1". With
    // neither, nothing is sent.
    std::optional<std::string> model = *model_.lock();
    if (!model || model->empty()) model = *default_model_.lock();
    if (!model || model->empty()) {
        spdlog::info("[codex {}] plan mode: no concrete model available; using preamble fallback", session_id_);
        return false;
    }
    std::optional<std::string> const effort = normalize_codex_reasoning_effort(*effort_.lock());
    Json params = Json::object();
    params["threadId"] = *thread_id;
    // Switching off is sent as an explicit "default" mode, since the mode is a setting of the
    // thread. The plan instructions go along just when switching on.
    params["collaborationMode"] =
        build_collaboration_mode_value(enabled ? "plan" : "default", *model, effort,
                                       enabled ? std::optional<std::string>(kNativePlanInstructions) : std::nullopt);
    auto answered = answer_within(client_, "thread/settings/update", std::move(params), limit);
    if (!answered) {
        spdlog::warn("[codex {}] native collaborationMode update was not answered within {}; falling back to "
                     "preamble plan-mode approximation",
                     session_id_, duration_debug_text(*limit));
        return false;
    }
    auto& reply = *answered;
    if (!reply) {
        spdlog::warn("[codex {}] native collaborationMode update failed ({}); falling back to preamble plan-mode "
                     "approximation",
                     session_id_, reply.error().message());
        return false;
    }
    return true;
}

// Needs both a thread and a current turn, and fails before sending anything if either is missing.
// The id returned is made here, not by the app-server, and is also returned when the
// acknowledgement timed out.
AgentResult<std::string> CodexProcessHandle::control_interrupt() {
    auto thread_id = thread_state_->thread_id();
    if (!thread_id) return std::unexpected(AgentError::protocol("no thread"));
    auto turn = thread_state_->current_turn();
    if (!turn) return std::unexpected(AgentError::protocol("no active turn"));
    auto interrupted = interrupt_turn(timing_.interrupt_ack_wait, client_, session_id_, *thread_id, *turn);
    if (!interrupted) return std::unexpected(interrupted.error());
    return "codex-interrupt-" + uuid_v4_simple();
}

// Cannot fail: an id comes back even if the model list did not. The stored default model is
// replaced just when the answer names one, so a failed refresh keeps the earlier value.
std::string CodexProcessHandle::control_initialize() {
    auto [default_model, answered] = refresh_model_list(app_, client_, session_id_, timing_.model_list_wait);
    if (answered && default_model) *default_model_.lock() = std::move(default_model);
    return "codex-init-" + uuid_v4_simple();
}

AgentResult<std::string> CodexProcessHandle::send_control_request(ControlRequestPayload payload) {
    if (std::holds_alternative<control::Interrupt>(payload)) return control_interrupt();
    // Changing the model sends no request: the name is stored and goes out with the next
    // turn/start. It is stored before the event is emitted, so a turn started in reaction to the
    // event already uses it.
    if (auto* set_model = std::get_if<control::SetModel>(&payload)) {
        std::string model = set_model->model;
        *model_.lock() = model;
        emit_event_for(app_, codex_event(session_id_, event::ModelChanged{std::move(model), true, std::nullopt}));
        return "codex-setmodel-" + uuid_v4_simple();
    }
    if (std::holds_alternative<control::Initialize>(payload)) return control_initialize();
    // What is left after the three cases above is refused, because permissions here come from the
    // policy and not from a mode.
    return std::unexpected(codex_refusal("set_permission_mode (use CodexSessionPolicy instead)"));
}

// Interrupts as a control request does and drops the generated id, which has no use for this
// caller.
AgentResult<void> CodexProcessHandle::cancel_turn() {
    auto interrupted = send_control_request(control::Interrupt{});
    if (!interrupted) return std::unexpected(interrupted.error());
    return {};
}

// Copies all it needs, so it can wait for the acknowledgement while the handle is free for others.
// Thread and turn are looked up when the work runs, not when it is created: if the turn ended in
// between, the result is "no active turn".
std::optional<DetachedWork<void>> CodexProcessHandle::detached_cancel_turn() {
    return DetachedWork<void>([client = client_, state = thread_state_, session_id = session_id_,
                               wait = timing_.interrupt_ack_wait]() mutable -> AgentResult<void> {
        auto thread_id = state->thread_id();
        if (!thread_id) return std::unexpected(AgentError::protocol("no thread"));
        auto turn = state->current_turn();
        if (!turn) return std::unexpected(AgentError::protocol("no active turn"));
        return interrupt_turn(wait, client, session_id, *thread_id, *turn);
    });
}

std::optional<DetachedWork<bool>> CodexProcessHandle::detached_is_turn_idle() {
    // The state is shared, so the answer describes the moment the work runs.
    return DetachedWork<bool>([state = thread_state_]() -> AgentResult<bool> { return state->is_process_idle(); });
}

// Rejects an effort that cannot be normalised and leaves the stored one untouched. An accepted
// value applies from the next turn/start, and the event reports the normalised form rather than
// the caller's spelling.
AgentResult<void> CodexProcessHandle::set_effort(std::string effort) {
    auto normalized = normalize_codex_reasoning_effort(effort);
    if (!normalized)
        return std::unexpected(
            AgentError::protocol(fmt::format("unsupported Codex reasoning effort `{}`", trim(effort))));
    *effort_.lock() = *normalized;
    emit_event_for(app_, codex_event(session_id_, event::EffortChanged{*normalized, true, std::nullopt}));
    return {};
}

// The handle keeps no record of pending approvals; the thread state and the client are passed on
// for the request to be found and answered.
AgentResult<bool> CodexProcessHandle::respond_to_approval(std::string request_id, bool approved,
                                                          std::optional<Json> answers) {
    return deliver_codex_approval(*thread_state_, client_, request_id, approved, std::move(answers));
}

// Nothing is sent: start_turn copies the policy when it builds a request, so a turn already
// running keeps the one it was started with.
AgentResult<void> CodexProcessHandle::set_codex_policy(CodexSessionPolicy policy) {
    *policy_->lock() = policy;
    return {};
}

std::optional<DetachedWork<void>> CodexProcessHandle::detached_set_codex_policy(CodexSessionPolicy policy) {
    // Captures the shared slot instead of the handle. It is the slot start_turn reads, so the
    // effect is the same as that of the direct setter.
    return DetachedWork<void>([slot = policy_, policy]() -> AgentResult<void> {
        *slot->lock() = policy;
        return {};
    });
}

AgentResult<void> CodexProcessHandle::set_codex_plan_mode(bool enabled) {
    *plan_mode_.lock() = enabled;
    // A refusal or timeout is no error here. The flag below becomes true just for switching on
    // with the app-server's consent; switching on without an answer leaves it false, and so does
    // switching off even when the update succeeded. start_turn passes it to apply_plan_mode, which
    // then knows whether the native mode is in force.
    bool const native = try_set_native_collaboration_mode(enabled, timing_.plan_mode_wait);
    *native_collaboration_mode_.lock() = enabled && native;
    // Reports the state asked for, whether plan mode runs natively or through the preamble.
    emit_event_for(app_, codex_event(session_id_, event::CodexPlanModeChanged{enabled}));
    return {};
}

// Takes effect with the next turn, where it replaces the effort. Unlike the effort, tier and plan
// mode setters, it emits no event.
AgentResult<void> CodexProcessHandle::set_codex_multi_agent(bool enabled) {
    *multi_agent_->lock() = enabled;
    return {};
}

// Writes the same shared flag as the direct setter, without needing the handle when it runs.
std::optional<DetachedWork<void>> CodexProcessHandle::detached_set_codex_multi_agent(bool enabled) {
    return DetachedWork<void>([slot = multi_agent_, enabled]() -> AgentResult<void> {
        *slot->lock() = enabled;
        return {};
    });
}

AgentResult<void> CodexProcessHandle::set_codex_service_tier(std::optional<std::string> tier) {
    // A missing tier is normalised as well and then stored, so later turns carry a serviceTier
    // even after a call with nothing. The event gives the normalised name.
    ServiceTier const normalized = normalize_codex_service_tier(tier);
    *service_tier_.lock() = normalized;
    emit_event_for(app_, codex_event(session_id_, event::CodexServiceTierChanged{normalized.name}));
    return {};
}

// Replaces the conversation with a new thread made from the start parameters captured earlier,
// while the session and its settings stay. The thread id changes just after the app-server has
// returned a new one, so a failed start leaves the old id in place, though its turn may already be
// interrupted.
AgentResult<std::string> CodexProcessHandle::reset_thread() {
    auto params = thread_state_->start_params();
    if (!params)
        return std::unexpected(AgentError::protocol("no start params captured for this session — cannot reset thread"));
    // The interrupt and the new thread share one bound: a wedged app-server
    // holds the caller (and the live-handle table it may hold) no longer.
    auto const deadline = std::chrono::steady_clock::now() + timing_.thread_reset_wait;
    (void)control_interrupt();
    // The interrupt's result is ignored, since having no active turn is no obstacle to a reset.
    // What it used is taken off the shared bound: of 10 s, an interrupt of 3 s leaves 7 s.
    // Rounding up keeps a remainder of 0.4 ms from becoming 0, and a bound already passed gives 0
    // instead of a negative wait.
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto started = send_thread_start(client_, session_id_, *params, std::max(left, std::chrono::milliseconds(0)));
    if (!started) return std::unexpected(started.error());
    if (!*started) return std::unexpected(AgentError::protocol("thread/start returned no thread id on reset"));
    std::string const thread_id = **started;
    // Both values change together: the current turn belonged to the old thread, and keeping it
    // would let a later interrupt pair the new thread's id with the old turn's.
    thread_state_->set_thread_id(thread_id);
    thread_state_->set_current_turn(std::nullopt);
    // The native mode was set on the old thread, so it has to be requested again for the new one,
    // within what is left of the same bound. If that fails, the flag turns false and plan mode
    // goes on through the preamble.
    if (*plan_mode_.lock()) {
        auto const rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        bool const native = try_set_native_collaboration_mode(true, std::max(rest, std::chrono::milliseconds(0)));
        *native_collaboration_mode_.lock() = native;
    } else {
        *native_collaboration_mode_.lock() = false;
    }
    // The same order as in the notification worker: the id is recorded first and announced
    // afterwards.
    record_cli_session_id(app_, session_id_, thread_id);
    emit_event_for(app_, codex_event(session_id_, event::CliSessionId{thread_id}));
    spdlog::info("[codex {}] reset to fresh thread {} (compaction-failure recovery)", session_id_, thread_id);
    return thread_id;
}

// Packs a request with a copy of the client, so it can run without the handle. The closure moves
// params into the request and is therefore meant to run once.
DetachedWork<Json> CodexProcessHandle::detached_codex_rpc(std::string method, Json params) const {
    return [client = client_, method = std::move(method), params = std::move(params)]() mutable -> AgentResult<Json> {
        // A request the app-server never answers must not hold its caller
        // for ever.
        auto answered = client.send_request_within(method, std::move(params), kPassthroughLimit);
        if (!answered)
            return std::unexpected(AgentError::send_failed(fmt::format(
                "codex method `{}` was not answered within {} s", method, kPassthroughLimit.count())));
        auto& reply = *answered;
        if (reply) return std::move(*reply);
        // -32601 is JSON-RPC's code for an unknown method. It is reported as unsupported, so a
        // caller can tell a CLI that lacks the method from a request that failed.
        if (reply.error().kind == ClientError::Kind::Rpc && reply.error().code == -32601)
            return std::unexpected(
                codex_refusal(fmt::format("codex method `{}` not supported by this CLI version", method)));
        return std::unexpected(client_send_failure(reply.error()));
    };
}

// Runs the detached work at once on the calling thread, so it blocks for up to kPassthroughLimit
// and maps errors in the same way.
AgentResult<Json> CodexProcessHandle::codex_rpc(std::string method, Json params) {
    return detached_codex_rpc(std::move(method), std::move(params))();
}

std::expected<DetachedShutdown, std::string> CodexProcessHandle::prepare_detached_shutdown() {
    // The reap is prepared now, while the handle exists, and performed when the closure is called;
    // session id and pid are copied for the log.
    return DetachedShutdown([session_id = session_id_, pid = child_->pid(),
                             reap = child_->prepare_reap("codex")]() mutable -> std::expected<void, std::string> {
        spdlog::info("[codex] Shutting down session {} (pid {})", session_id, pid);
        if (reap()) return {};
        // This interface carries errors as plain text, so the AgentError is built just for its
        // wording.
        return std::unexpected(
            AgentError::send_failed(
                fmt::format("Codex process group for session {} could not be proven reaped", session_id))
                .message());
    });
}

// Requires a child with a registration: the pointer is used without a test.
std::string CodexProcessHandle::process_registry_generation() const { return child_->registration()->record_id(); }

// Callable just on an rvalue, which marks the handle as used up. It reaps on the calling thread
// and drops the result; a caller that must know whether the group is gone uses
// prepare_detached_shutdown.
void CodexProcessHandle::shutdown() && {
    spdlog::info("[codex] Shutting down session {} (pid {})", session_id_, child_->pid());
    (void)child_->prepare_reap("codex")();
}

}  // namespace ravel::agents::codex
