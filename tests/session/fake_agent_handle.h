// A scriptable AgentProcessHandle for the session command tests: its kind,
// whether it runs, what its operations answer, and a record of every call.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_interfaces.h"
#include "json/json.h"

namespace ravel::session::test_support {

using agents::AgentError;
using agents::AgentId;
using agents::AgentProcessHandle;
using agents::AgentResult;
using agents::ControlRequestPayload;
using agents::DetachedShutdown;
using agents::DetachedWork;
using agents::SessionMode;

/// One recorded call: the operation and its argument as text.
struct HandleCall {
    // For control requests this is "control:" plus the payload's name and value, and arg is the
    // request id.
    std::string op;
    std::string arg;
};

// Recorded operations are noted before their hook is consulted, so a call that the hook refuses
// still shows up in calls(). With no hook set, an operation either succeeds plainly or falls back
// to the base class body. The mutex covers the call list alone, not the hooks or the running flag.
class FakeAgentHandle final : public AgentProcessHandle {
public:
    FakeAgentHandle(std::string session_id, AgentId kind) : session_id_(std::move(session_id)), kind_(kind) {}

    // What the fake answers (change before handing it out).
    bool running = true;
    // Left empty, messages are accepted.
    std::function<AgentResult<void>(std::string const&)> on_user_message;
    std::function<AgentResult<std::string>(std::string const&)> on_control_request;  ///< gets the request id
    std::function<AgentResult<bool>(std::string const&, bool, std::optional<Json> const&)> on_approval;
    // Left empty, no detached work is offered and the caller gets nullopt.
    std::function<std::optional<DetachedWork<void>>(SessionMode)> on_detached_mode;
    std::function<AgentResult<std::string>()> on_reset_thread;
    /// Refuses as the shared default bodies do, unless set.
    std::function<AgentResult<void>(std::string const&)> on_set_effort;
    std::function<AgentResult<void>(std::string const&)> on_set_model;

    // Returns a copy taken under the lock, so a test can inspect it while other threads go on
    // recording.
    std::vector<HandleCall> calls() const {
        std::scoped_lock lock(mutex_);
        return calls_;
    }

    AgentId agent_id() const override { return kind_; }
    std::string const& session_id() const override { return session_id_; }
    bool is_running() const override { return running; }

    AgentResult<void> send_user_message(std::string message) override {
        record("send_user_message", message);
        return on_user_message ? on_user_message(message) : AgentResult<void>();
    }
    // Refused for every kind, and not recorded.
    AgentResult<void> send_tool_result(std::string, bool) override {
        return std::unexpected(AgentError::not_supported(kind_, "send_tool_result"));
    }
    AgentResult<std::string> send_control_request(ControlRequestPayload payload) override {
        // The counter is raised before use, so the first generated id is "fake-1". Delegating
        // means that both forms are recorded once and in the same way.
        return send_control_request_with_id("fake-" + std::to_string(++ids_), std::move(payload));
    }
    AgentResult<std::string> send_control_request_with_id(std::string request_id,
                                                          ControlRequestPayload payload) override {
        // A SetModel payload for "opus" with id "fake-1" is recorded as op
        // "control:set_model=opus" and arg "fake-1".
        record("control:" + payload_name(payload), request_id);
        if (on_control_request) return on_control_request(request_id);
        return request_id;
    }
    // Succeeds without a record, unlike the detached form below, so calls() shows mode changes
    // only if they were requested as detached work.
    AgentResult<void> apply_mode(SessionMode) override { return {}; }
    std::optional<DetachedWork<void>> detached_apply_mode(SessionMode mode) override {
        record("detached_apply_mode", std::string(agents::session_mode_text(mode)));
        if (on_detached_mode) return on_detached_mode(mode);
        return std::nullopt;
    }
    AgentResult<void> cancel_turn() override { return {}; }
    AgentResult<void> set_effort(std::string effort) override {
        record("set_effort", effort);
        return on_set_effort ? on_set_effort(effort) : AgentProcessHandle::set_effort(effort);
    }
    AgentResult<void> set_model(std::string model) override {
        record("set_model", model);
        return on_set_model ? on_set_model(model) : AgentProcessHandle::set_model(model);
    }
    AgentResult<bool> respond_to_approval(std::string request_id, bool approved, std::optional<Json> answers) override {
        // The argument is built from up to three parts: request "r1" refused without answers gives
        // "r1:no", while an approval with answers gives "r1:yes:" and their JSON. It must be built
        // before the fallback below moves the id and answers away.
        record("respond_to_approval", request_id + (approved ? ":yes" : ":no") + (answers ? ":" + answers->dump() : ""));
        if (on_approval) return on_approval(request_id, approved, answers);
        return AgentProcessHandle::respond_to_approval(std::move(request_id), approved, std::move(answers));
    }
    AgentResult<void> set_codex_policy(agents::CodexSessionPolicy policy) override {
        // Other kinds get the base class answer and leave no record, so a Codex entry in calls()
        // proves the handle was a Codex one. The three setters below keep the same rule.
        if (kind_ != AgentId::Codex) return AgentProcessHandle::set_codex_policy(policy);
        // The record reads sandbox, approval and network joined by slashes, the last being "net"
        // or "nonet".
        record("set_codex_policy", std::string(agents::codex_sandbox_text(policy.sandbox)) + "/" +
                                       std::string(agents::codex_approval_text(policy.approval)) + "/" +
                                       (policy.network_access ? "net" : "nonet"));
        return {};
    }
    AgentResult<void> set_codex_plan_mode(bool enabled) override {
        if (kind_ != AgentId::Codex) return AgentProcessHandle::set_codex_plan_mode(enabled);
        record("set_codex_plan_mode", enabled ? "true" : "false");
        return {};
    }
    AgentResult<void> set_codex_multi_agent(bool enabled) override {
        if (kind_ != AgentId::Codex) return AgentProcessHandle::set_codex_multi_agent(enabled);
        record("set_codex_multi_agent", enabled ? "true" : "false");
        return {};
    }
    AgentResult<void> set_codex_service_tier(std::optional<std::string> tier) override {
        if (kind_ != AgentId::Codex) return AgentProcessHandle::set_codex_service_tier(tier);
        // The placeholder keeps a cleared tier distinct from an empty string.
        record("set_codex_service_tier", tier.value_or("<none>"));
        return {};
    }
    AgentResult<std::string> reset_thread() override {
        record("reset_thread", "");
        return on_reset_thread ? on_reset_thread() : AgentProcessHandle::reset_thread();
    }
    // The deadline is ignored. The call is recorded as send_user_message and uses the same hook,
    // so the two forms look alike in calls().
    AgentResult<void> send_user_message_before_deadline(std::string message,
                                                        std::chrono::steady_clock::time_point) override {
        return send_user_message(std::move(message));
    }
    std::expected<DetachedShutdown, std::string> prepare_detached_shutdown() override {
        // The work succeeds and does nothing else; running keeps its value, and no call is
        // recorded.
        return DetachedShutdown([]() -> std::expected<void, std::string> { return {}; });
    }
    std::string process_registry_generation() const override { return "fake-generation"; }
    void shutdown() && override {}

private:
    static std::string payload_name(ControlRequestPayload const& payload) {
        return std::visit(
            [](auto const& p) -> std::string {
                using P = std::decay_t<decltype(p)>;
                // The last branch takes whatever type is left and reads its mode member, so a new
                // payload type without one fails to compile here until it gets its own branch.
                if constexpr (std::is_same_v<P, agents::control::Interrupt>) return "interrupt";
                else if constexpr (std::is_same_v<P, agents::control::Initialize>) return "initialize";
                else if constexpr (std::is_same_v<P, agents::control::SetModel>) return "set_model=" + p.model;
                else return "set_permission_mode=" + p.mode;
            },
            payload);
    }
    void record(std::string op, std::string arg) {
        std::scoped_lock lock(mutex_);
        calls_.push_back({std::move(op), std::move(arg)});
    }

    std::string session_id_;
    AgentId kind_;
    // Mutable so that the const calls() can lock it.
    mutable std::mutex mutex_;
    std::vector<HandleCall> calls_;
    int ids_ = 0;
};

}  // namespace ravel::session::test_support
