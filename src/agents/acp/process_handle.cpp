#include "agents/acp/process_handle.h"

#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/acp/event_mapper.h"
#include "agents/codex/client.h"
#include "shell/command_registry.h"

namespace ravel::agents::acp {

namespace {

struct AcpShutdownInputs {
    std::string session_id;
    AcpConnection connection;
    std::shared_ptr<AcpSessionState> state;
    std::shared_ptr<AcpPermissionHandler> permissions;  // as it was when the shutdown was prepared
    AcpShutdownTiming timing;
};

std::expected<void, std::string> run_acp_shutdown(AcpShutdownInputs in) {
    spdlog::info("[acp] Shutting down session {} (pid {})", in.session_id, in.connection.pid());
    bool in_flight = false;
    std::string acp_session_id;
    {
        auto state = in.state->lock();
        state->pending_prompts.clear();
        in_flight = state->turn_in_flight;
        acp_session_id = state->acp_session_id;
    }
    if (in_flight) {
        AcpClient client = in.connection.client();
        (void)client.send_notification("session/cancel", Json{{"sessionId", acp_session_id}});
        auto const deadline = std::chrono::steady_clock::now() + in.timing.turn_end_wait;
        for (;;) {
            if (!in.state->lock()->turn_in_flight) break;
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(in.timing.turn_end_poll);
        }
    }
    if (in.permissions) in.permissions->cancel_all_pending();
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

AgentResult<void> cancel_acp_turn(AcpClient& client, AcpSessionState& state,
                                  std::shared_ptr<AcpPermissionHandler> const& permissions) {
    if (permissions) permissions->cancel_all_pending();
    std::string acp_session_id;
    {
        auto guard = state.lock();
        guard->pending_prompts.clear();
        acp_session_id = guard->acp_session_id;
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
      timing_(parts.timing) {}

AcpProcessHandle::~AcpProcessHandle() {
    // The permission handler holds the client, and the client's request
    // handler holds this slot: emptying it breaks the circle.
    if (permissions_) permissions_->lock()->reset();
    if (client_slot_) client_slot_->lock()->reset();
}

bool AcpProcessHandle::is_running() const {
    auto guard = connection_.ownership().child()->try_lock();
    if (!guard) return true;
    return guard->has_value();
}

PromptDispatch AcpProcessHandle::prompt_dispatch() const {
    return PromptDispatch{app_, session_id_, connection_.client(), mapper_, state_, permissions_, notifications_};
}

AgentResult<void> AcpProcessHandle::start_prompt_turn(std::string prompt, std::optional<std::int64_t> deadline_ms) {
    {
        auto child = connection_.ownership().child()->try_lock();
        if (child && !child->has_value())
            return std::unexpected(AgentError::send_failed("opencode acp process is not running"));
    }
    AgentResult<PromptAdmission> admitted = [&] {
        auto state = state_->lock();
        return admit_acp_prompt(*state, prompt, deadline_ms);
    }();
    if (!admitted) return std::unexpected(admitted.error());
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

AgentResult<void> AcpProcessHandle::apply_mode(SessionMode) {
    return std::unexpected(AgentError::not_supported(agent_id_, "apply_mode"));
}

AgentResult<void> AcpProcessHandle::cancel_turn() {
    AcpClient client = connection_.client();
    std::shared_ptr<AcpPermissionHandler> permissions = *permissions_->lock();
    return cancel_acp_turn(client, *state_, permissions);
}

std::optional<DetachedWork<void>> AcpProcessHandle::detached_cancel_turn() {
    std::shared_ptr<AcpPermissionHandler> permissions = *permissions_->lock();
    return DetachedWork<void>([client = connection_.client(), state = state_, permissions]() mutable {
        return cancel_acp_turn(client, *state, permissions);
    });
}

AgentResult<bool> AcpProcessHandle::respond_to_approval(std::string request_id, bool approved,
                                                         std::optional<Json> answers) {
    std::shared_ptr<AcpPermissionHandler> handler = *permissions_->lock();
    if (!handler) return false;
    return handler->respond_to_approval(request_id, approved, std::move(answers));
}

std::expected<DetachedShutdown, std::string> AcpProcessHandle::prepare_detached_shutdown() {
    return DetachedShutdown(
        [in = AcpShutdownInputs{session_id_, connection_, state_, std::shared_ptr<AcpPermissionHandler>(*permissions_->lock()),
                                timing_}]() mutable {
            return run_acp_shutdown(std::move(in));
        });
}

std::string AcpProcessHandle::process_registry_generation() const {
    return connection_.ownership().registration()->record_id();
}

void AcpProcessHandle::shutdown() && {
    auto shutdown = prepare_detached_shutdown();
    if (auto done = (*shutdown)(); !done) spdlog::warn("[acp] shutdown did not settle process ownership: {}", done.error());
}

}  // namespace ravel::agents::acp
