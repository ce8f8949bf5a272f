/*
 * Drives one live ACP agent session: it starts or queues prompt turns, changes mode and model,
 * passes on approval decisions, cancels turns and ends the process. The handle, its detached jobs
 * and the free functions work on one shared session state. Its lock is held for short reads and
 * writes only and is let go before any wire request, emitted event or sleep here. Detached
 * variants copy the client, the state pointer and the current permission handler, so they run
 * without the handle. Shutdown goes in a fixed order: drop queued prompts, cancel the running
 * turn, settle permissions, reap the process, then end open requests.
 */
#include "agents/acp/process_handle.h"

#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/emission.h"
#include "agents/acp/event_mapper.h"
#include "agents/acp/session_discovery.h"
#include "agents/capabilities.h"
#include "agents/codex/client.h"
#include "agents/codex/json_members.h"
#include "agents/opencode/managed_config.h"
#include "agents/opencode/model_list.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "platform/shell.h"
#include "shell/command_registry.h"

namespace ravel::agents::acp {

namespace {

// Limit for one mode or model request, 5 s. A mode change holds the session's reconfiguration lock
// while it waits, so a silent agent delays the next mode change by about this long.
constexpr std::chrono::milliseconds kReconfigurationTimeout{5000};

// Everything a shutdown needs, held by value or shared pointer, so that it can run on another
// thread after the handle is gone.
struct AcpShutdownInputs {
    AppHandle app;
    std::string session_id;
    AcpConnection connection;
    std::shared_ptr<AcpSessionState> state;
    std::shared_ptr<AcpPermissionHandler> permissions;  // as it was when the shutdown was prepared
    AcpShutdownTiming timing;
    std::optional<std::filesystem::path> instructions_file;
};

/// The instructions file is shared by every ordinary OpenCode session of its
/// directory: it goes only when no other live one works there.
void release_session_instructions(AppHandle const& app, std::string const& session_id,
                                  std::filesystem::path const& file) {
    // Whether another session still uses the file is looked up through the application state.
    // Without that state there is nothing to ask, and the file is removed at once.
    auto state = app.shell.state<AppState>();
    if (!state) {
        opencode::cleanup_instructions_file(file);
        return;
    }
    auto locks = app.shell.state<opencode::OpenCodeConfigLocks>();
    if (!locks) locks = std::make_shared<opencode::OpenCodeConfigLocks>();
    (void)opencode::release_instructions_file(*state, *locks, session_id, file);
}

std::expected<void, std::string> run_acp_shutdown(AcpShutdownInputs in) {
    spdlog::info("[acp] Shutting down session {} (pid {})", in.session_id, in.connection.pid());
    bool in_flight = false;
    std::string acp_session_id;
    {
        auto state = in.state->lock();
        // Queued prompts go first, under the same lock that reads the turn flag; otherwise the end
        // of the running turn could let the next one start during shutdown.
        state->pending_prompts.clear();
        in_flight = state->turn_in_flight;
        acp_session_id = state->acp_session_id;
    }
    if (in_flight) {
        // The outcome of the notification is ignored because the process is reaped below in either
        // case; the cancel only gives the agent a chance to end its turn itself.
        AcpClient client = in.connection.client();
        (void)client.send_notification("session/cancel", Json{{"sessionId", acp_session_id}});
        // The turn flag is tested before the deadline, so even a wait of zero gets one look and no
        // sleep. With a wait of 1000 ms and a poll of 50 ms, for example, the loop sleeps about 20
        // times at most. The state lock is taken afresh for each look and is free during the
        // sleep, so that whoever ends the turn can clear the flag.
        auto const deadline = std::chrono::steady_clock::now() + in.timing.turn_end_wait;
        for (;;) {
            if (!in.state->lock()->turn_in_flight) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(in.timing.turn_end_poll);
        }
    }
    // Settled before the reap, so that no approval prompt stays open for a process that is gone.
    // The handler is empty when none was installed at the time the shutdown was prepared.
    if (in.permissions) in.permissions->cancel_all_pending();
    if (in.instructions_file) release_session_instructions(in.app, in.session_id, *in.instructions_file);
    bool const reaped = std::move(in.connection.start_reap()).finish();
    // A turn the agent never answered ends now, not when some process that
    // left its group closes the output pipe.
    in.connection.end_requests_after_exit();
    if (reaped) return {};
    return std::unexpected(
        AgentError::send_failed(fmt::format("ACP process group for session {} could not be proven reaped", in.session_id))
            .message());
}

}  // namespace

// Moves the session to the given mode, asking the agent only when plan mode is entered or left;
// other modes are recorded locally. The caller must not hold the state lock, which is taken
// several times here.
AgentResult<void> apply_mode_via_wire(AcpClient& client, AcpSessionState& state, SessionMode mode, AgentId agent) {
    // The lock is shared, so the pointer is copied out under the state lock and waited on after
    // that lock is released. Holding it to the end keeps two mode changes from mixing their read,
    // request and record steps.
    std::shared_ptr<HandoffMutex> const reconfiguration = state.lock()->reconfiguration_lock;
    HandoffMutex::Guard serialised = reconfiguration->lock();

    std::optional<std::string> target;
    bool returning_from_plan = false;
    std::string acp_session_id;
    bool via_config_option = false;
    std::optional<SessionMode> previous;
    {
        auto guard = state.lock();
        // Must be read before the plan branch below overwrites session_mode, since the later
        // comparison needs the mode as it was on entry.
        previous = guard->session_mode;
        bool const in_plan = guard->session_mode == SessionMode::Plan;
        if (mode == SessionMode::Plan) {
            if (!in_plan) {
                // Only entering plan mode can be refused here: an agent that advertises no
                // matching mode yields an error, with the state untouched. Asking for plan while
                // already in plan leaves the target empty and sends nothing.
                target = find_plan_mode_id(guard->mode_state);
                if (!target)
                    return std::unexpected(
                        AgentError::not_supported(agent, "plan-equivalent session mode (agent advertised none)"));
            }
        } else if (in_plan) {
            // Leaving plan records Normal before the agent is asked. The target is the remembered
            // return mode; when there is none, no request is sent and the change stays local.
            target = guard->return_mode_id;
            guard->session_mode = SessionMode::Normal;
            returning_from_plan = true;
        }
        acp_session_id = guard->acp_session_id;
        via_config_option = guard->modes_via_config_option;
    }
    // Example: going from Plan to Normal without a return mode gets here with previous still Plan,
    // so the remembered pre-switch mode is cleared. Plan requested while in Plan has previous
    // equal to mode, and the remembered value is kept.
    if (!target) {
        auto guard = state.lock();
        guard->session_mode = mode;
        // The mode already recorded sent back (an echo of the agent's own
        // switch) is no choice.
        if (previous != mode) guard->mode_before_agent_switch.reset();
        return {};
    }

    // Agents that expose their modes as a config option take the same target id as the value of
    // the option "mode"; the others take it through session/set_mode.
    auto answered = via_config_option
                        ? client.send_request_with_timeout(
                              "session/set_config_option",
                              Json{{"sessionId", acp_session_id}, {"configId", "mode"}, {"value", *target}},
                              kReconfigurationTimeout)
                        : client.send_request_with_timeout("session/set_mode",
                                                           Json{{"sessionId", acp_session_id}, {"modeId", *target}},
                                                           kReconfigurationTimeout);
    if (!answered) {
        // A failed or timed-out exit from plan leaves the session recorded as Normal, not Plan,
        // although the caller gets an error. A failed entry into plan leaves the recorded mode as
        // it was.
        if (returning_from_plan) state.lock()->session_mode = SessionMode::Normal;
        return std::unexpected(AgentError::send_failed(
            fmt::format("session mode change to {}: {}", debug_quote(*target), answered.error().message())));
    }
    auto guard = state.lock();
    guard->session_mode = mode;
    guard->mode_before_agent_switch.reset();
    return {};
}

// Asks the agent to stop its turn and returns without waiting for the turn to end; turn_in_flight
// is left for others to clear. The notification goes out even when no turn is running.
AgentResult<void> cancel_acp_turn(AcpClient& client, AcpSessionState& state,
                                  std::shared_ptr<AcpPermissionHandler> const& permissions) {
    if (permissions) permissions->cancel_all_pending();
    std::string acp_session_id;
    {
        auto guard = state.lock();
        guard->pending_prompts.clear();
        acp_session_id = guard->acp_session_id;
        // Only the first cancel of a running turn sets the time; repeated cancels keep it, so the
        // time since the request is not restarted.
        if (guard->turn_in_flight && !guard->cancel_requested_at)
            guard->cancel_requested_at = std::chrono::steady_clock::now();
    }
    if (auto sent = client.send_notification("session/cancel", Json{{"sessionId", acp_session_id}}); !sent)
        return std::unexpected(AgentError::send_failed(fmt::format("session/cancel: {}", sent.error().message())));
    return {};
}

AcpProcessHandle::AcpProcessHandle(AcpHandleParts parts)
    : app_(parts.app),
      session_id_(std::move(parts.session_id)),
      agent_id_(parts.agent_id),
      connection_(std::move(parts.connection)),
      state_(std::move(parts.state)),
      mapper_(std::move(parts.mapper)),
      permissions_(std::move(parts.permissions)),
      client_slot_(std::move(parts.client_slot)),
      notifications_(std::move(parts.notifications)),
      timing_(parts.timing),
      instructions_file_(std::move(parts.instructions_file)),
      runtime_temp_dir_(std::move(parts.runtime_temp_dir)) {}

// A missing argument keeps the value already held. The instructions file must be set before a
// shutdown is prepared, because the shutdown takes its own copy of the path.
void AcpProcessHandle::keep_runtime_files(std::optional<std::filesystem::path> instructions_file,
                                          std::optional<TempDirectory> runtime_temp_dir) {
    if (instructions_file) instructions_file_ = std::move(instructions_file);
    if (runtime_temp_dir) runtime_temp_dir_ = std::move(runtime_temp_dir);
}

AcpProcessHandle::~AcpProcessHandle() {
    // The permission handler holds the client, and the client's request
    // handler holds this slot: emptying it breaks the circle.
    if (permissions_) permissions_->lock()->reset();
    if (client_slot_) client_slot_->lock()->reset();
}

// Never blocks: when someone else holds the child lock, the process is reported as running. Only a
// free lock with an empty child slot counts as not running.
bool AcpProcessHandle::is_running() const {
    auto guard = connection_.ownership().child()->try_lock();
    if (!guard) return true;
    return guard->has_value();
}

// Hands over the permission slot itself, not the handler now in it, so a handler installed later
// can still be found through it.
PromptDispatch AcpProcessHandle::prompt_dispatch() const {
    return PromptDispatch{app_, session_id_, connection_.client(), mapper_, state_, permissions_, notifications_};
}

AgentResult<void> AcpProcessHandle::start_prompt_turn(std::string prompt, std::optional<std::int64_t> deadline_ms) {
    {
        // Rejects the prompt only when the child is known to be gone; a busy lock lets it through.
        // The scope frees the child lock before admission and dispatch.
        auto child = connection_.ownership().child()->try_lock();
        if (child && !child->has_value())
            return std::unexpected(AgentError::send_failed("opencode acp process is not running"));
    }
    // Claiming the turn and queueing are decided under one state lock, so two callers cannot both
    // claim it. The lambda ends the lock before the dispatch below.
    AgentResult<PromptAdmission> admitted = [&] {
        auto state = state_->lock();
        return admit_acp_prompt(*state, prompt, deadline_ms);
    }();
    if (!admitted) return std::unexpected(admitted.error());
    // A queued prompt reports success just like a dispatched one, so success does not mean that
    // the agent has received it.
    if (*admitted == PromptAdmission::Queued) {
        spdlog::debug("[acp {}] prompt queued behind the in-flight turn", session_id_);
        return {};
    }
    return dispatch_claimed_prompt(prompt_dispatch(), prompt, deadline_ms);
}

AgentResult<void> AcpProcessHandle::send_user_message(std::string message) {
    return start_prompt_turn(std::move(message), std::nullopt);
}

AgentResult<void> AcpProcessHandle::send_user_message_before_deadline(std::string message,
                                                                      std::chrono::steady_clock::time_point deadline) {
    return start_prompt_turn(std::move(message), codex::steady_to_epoch_ms(deadline));
}

AgentResult<void> AcpProcessHandle::send_tool_result(std::string, bool) {
    return std::unexpected(AgentError::not_supported(agent_id_, "send_tool_result (ACP approvals ride respond_to_approval)"));
}

AgentResult<std::string> AcpProcessHandle::send_control_request(ControlRequestPayload) {
    return std::unexpected(
        AgentError::not_supported(agent_id_, "send_control_request (ACP has no Claude-style control channel)"));
}

AgentResult<void> AcpProcessHandle::apply_mode(SessionMode mode) {
    AcpClient client = connection_.client();
    return apply_mode_via_wire(client, *state_, mode, agent_id_);
}

// Captures no pointer to the handle. The job blocks like apply_mode, for the reconfiguration lock
// and then for the agent's answer.
std::optional<DetachedWork<void>> AcpProcessHandle::detached_apply_mode(SessionMode mode) {
    return DetachedWork<void>([client = connection_.client(), state = state_, mode, agent = agent_id_]() mutable {
        return apply_mode_via_wire(client, *state, mode, agent);
    });
}

AgentResult<void> AcpProcessHandle::set_model(std::string model) {
    if (!acp_capabilities_for(agent_id_).supports_set_model)
        return std::unexpected(
            AgentError::not_supported(agent_id_, "set_model (this ACP agent does not serve session/set_model)"));
    std::string const acp_session_id = state_->lock()->acp_session_id;
    AcpClient client = connection_.client();
    auto answered = client.send_request_with_timeout(
        "session/set_model", Json{{"sessionId", acp_session_id}, {"modelId", model}}, kReconfigurationTimeout);
    if (!answered)
        return std::unexpected(
            AgentError::protocol(fmt::format("session/set_model failed: {}", answered.error().message())));
    // The requested name stands unless the answer names another: {"_meta": {"model": {"Ok":
    // "m-2"}}} records m-2, while a missing member or a non-string "Ok" keeps the request's name.
    std::string confirmed = std::move(model);
    if (Json const* meta = codex::member(*answered, "_meta"))
        if (Json const* entry = codex::member(*meta, "model"))
            if (auto ok = codex::string_member(*entry, "Ok")) confirmed = *ok;
    // The event carries model and effort together, so the unchanged effort is read in the same
    // lock that stores the model.
    std::optional<std::string> effort;
    {
        auto state = state_->lock();
        state->current_model = confirmed;
        effort = state->current_effort;
    }
    emit_event_for(app_, NormalizedEvent{agent_id_, session_id_, event::SessionInit{confirmed, effort}});
    return {};
}

// Copies all values under one lock so that the events describe the same moment, then emits
// capabilities, model and effort, and last the agent's session id if there is one.
AgentResult<void> AcpProcessHandle::initialize_capabilities() {
    NormalizedEvent capabilities;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::string acp_session_id;
    {
        auto state = state_->lock();
        Json models = Json::array();
        // Grok's models come from its session state, and the list stays empty if that is not an
        // array; the other agents use the application's model cache, or an empty list when none is
        // registered.
        if (agent_id_ == AgentId::Grok) {
            if (state->model_list.is_array()) models = state->model_list;
        } else if (auto cache = app_.shell.state<opencode::ModelListCache>()) {
            models = opencode::catalog_as_cli_model_infos(opencode::cached_models(*cache));
        }
        capabilities = build_capabilities_event(agent_id_, session_id_, state->agent_capabilities, state->mode_state,
                                                state->available_commands, std::move(models));
        model = state->current_model;
        effort = state->current_effort;
        acp_session_id = state->acp_session_id;
    }
    emit_event_for(app_, capabilities);
    emit_event_for(app_, NormalizedEvent{agent_id_, session_id_, event::SessionInit{model, effort}});
    if (!acp_session_id.empty())
        emit_event_for(app_, NormalizedEvent{agent_id_, session_id_, event::CliSessionId{acp_session_id}});
    return {};
}

AgentResult<void> AcpProcessHandle::cancel_turn() {
    AcpClient client = connection_.client();
    std::shared_ptr<AcpPermissionHandler> permissions = *permissions_->lock();
    return cancel_acp_turn(client, *state_, permissions);
}

// The handler is fixed when the job is prepared, so emptying the slot later does not stop the job
// from settling the open requests.
std::optional<DetachedWork<void>> AcpProcessHandle::detached_cancel_turn() {
    std::shared_ptr<AcpPermissionHandler> permissions = *permissions_->lock();
    return DetachedWork<void>([client = connection_.client(), state = state_, permissions]() mutable {
        return cancel_acp_turn(client, *state, permissions);
    });
}

AgentResult<bool> AcpProcessHandle::respond_to_approval(std::string request_id, bool approved,
                                                         std::optional<Json> answers) {
    // Copying the handler out frees the slot before the call and keeps the handler alive through
    // it. With an empty slot nothing can be pending, hence false.
    std::shared_ptr<AcpPermissionHandler> handler = *permissions_->lock();
    if (!handler) return false;
    return handler->respond_to_approval(request_id, approved, std::move(answers));
}

// Only gathers copies; nothing is stopped until the returned job is called. It yields no error
// here, which is why shutdown() uses the result unchecked.
std::expected<DetachedShutdown, std::string> AcpProcessHandle::prepare_detached_shutdown() {
    return DetachedShutdown(
        [in = AcpShutdownInputs{app_, session_id_, connection_, state_,
                                std::shared_ptr<AcpPermissionHandler>(*permissions_->lock()), timing_,
                                instructions_file_}]() mutable {
            return run_acp_shutdown(std::move(in));
        });
}

std::string AcpProcessHandle::process_registry_generation() const {
    return connection_.ownership().registration()->record_id();
}

// Runs the whole shutdown on the calling thread, including the wait for the turn to end. A failure
// to prove the process reaped is only logged, as there is no result to return.
void AcpProcessHandle::shutdown() && {
    auto shutdown = prepare_detached_shutdown();
    if (auto done = (*shutdown)(); !done) spdlog::warn("[acp] shutdown did not settle process ownership: {}", done.error());
}

}  // namespace ravel::agents::acp
