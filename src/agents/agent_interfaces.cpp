/*
 * Supplies the default bodies for operations that only some agent kinds serve, so a runtime
 * overrides just what it supports. Direct operations answer with a NotSupported error, while
 * detached ones answer with an empty optional, which is not a failure but means that there is no
 * work to run without the session lock. None of these bodies changes the handle.
 */
#include "agents/agent_interfaces.h"

namespace ravel::agents {

// Refusing defaults name the handle's own kind and a fixed operation text;
// owned inputs are dropped unread.

AgentResult<std::string> AgentProcessHandle::send_control_request_with_id(std::string, ControlRequestPayload payload) {
    // The caller's id is dropped, so the request must be tracked by the id returned here, which
    // need not equal the one passed in.
    return send_control_request(std::move(payload));
}

AgentResult<void> AgentProcessHandle::initialize_capabilities() {
    // agent_id() is virtual, so the error names the derived handle's kind: on a Codex handle the
    // message begins "Capability not supported by Codex: initialize_capabilities".
    return std::unexpected(
        AgentError::not_supported(agent_id(), "initialize_capabilities (default impl — control-request path instead)"));
}

std::optional<DetachedWork<void>> AgentProcessHandle::detached_apply_mode(SessionMode) { return std::nullopt; }
std::optional<DetachedWork<void>> AgentProcessHandle::detached_cancel_turn() { return std::nullopt; }
// An empty optional means idleness cannot be asked this way; it must not be read as the answer
// false, which would mean a turn is in flight.
std::optional<DetachedWork<bool>> AgentProcessHandle::detached_is_turn_idle() { return std::nullopt; }

AgentResult<void> AgentProcessHandle::set_effort(std::string) {
    return std::unexpected(
        AgentError::not_supported(agent_id(), "set_effort (default impl — Claude --effort is spawn-time only)"));
}

AgentResult<void> AgentProcessHandle::set_model(std::string) {
    return std::unexpected(
        AgentError::not_supported(agent_id(), "set_model (default impl — negotiated over the control channel)"));
}

AgentResult<bool> AgentProcessHandle::respond_to_approval(std::string, bool, std::optional<Json>) {
    // An error rather than false, because false is the answer of a handle that serves approvals
    // but holds no request with that id.
    return std::unexpected(AgentError::not_supported(agent_id(), "respond_to_approval (default impl)"));
}

AgentResult<void> AgentProcessHandle::set_codex_policy(CodexSessionPolicy) {
    return std::unexpected(AgentError::not_supported(agent_id(), "set_codex_policy (default impl)"));
}

std::optional<DetachedWork<void>> AgentProcessHandle::detached_set_codex_policy(CodexSessionPolicy) {
    return std::nullopt;
}

AgentResult<void> AgentProcessHandle::set_codex_plan_mode(bool) {
    return std::unexpected(AgentError::not_supported(agent_id(), "set_codex_plan_mode (default impl — Codex only)"));
}

AgentResult<void> AgentProcessHandle::set_codex_multi_agent(bool) {
    return std::unexpected(AgentError::not_supported(agent_id(), "set_codex_multi_agent (default impl — Codex only)"));
}

AgentResult<void> AgentProcessHandle::set_codex_service_tier(std::optional<std::string>) {
    return std::unexpected(AgentError::not_supported(agent_id(), "set_codex_service_tier (default impl — Codex only)"));
}

std::optional<DetachedWork<void>> AgentProcessHandle::detached_set_codex_multi_agent(bool) { return std::nullopt; }

AgentResult<std::string> AgentProcessHandle::reset_thread() {
    return std::unexpected(AgentError::not_supported(agent_id(), "reset_thread (default impl — Codex only)"));
}

AgentResult<Json> AgentProcessHandle::codex_rpc(std::string, Json) {
    return std::unexpected(AgentError::not_supported(agent_id(), "codex_rpc (default impl — Codex only)"));
}

AgentResult<std::optional<DetachedWork<void>>> AgentProcessHandle::prepare_detached_managed_user_message(
    std::string, std::optional<std::chrono::steady_clock::time_point>) {
    // Success around an empty optional: the outer layer reports a failed preparation, the inner
    // one whether work exists. Callers must test both before running anything, and here the
    // message has not been sent.
    return std::optional<DetachedWork<void>>{};
}

std::optional<std::string> AgentAdapter::detect_version() const { return std::nullopt; }

// The scope is not looked at, so a restricted scope adds no arguments either.
std::vector<std::string> AgentAdapter::mcp_scoping_args(McpScope const&) const { return {}; }

}  // namespace ravel::agents
