// CodexProcessHandle: the AgentProcessHandle of a Codex session. Turns go
// out as "turn/start" with the session's sandbox, approval, model, effort and
// service tier; interrupts as "turn/interrupt" with a bounded wait for the
// acknowledgement; reconfiguration is stored and applied from the next turn;
// a wedged thread can be replaced by a fresh one; any app-server method can
// be passed through; shutdown reaps the app-server's process group.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/codex/child_tasks.h"
#include "agents/codex/client.h"
#include "agents/codex/thread_params.h"
#include "agents/codex/thread_state.h"
#include "runtime/locked.h"
#include "shell/command_registry.h"

namespace ravel::agents::codex {

/// How long a thread reset may wait for a wedged app-server.
inline constexpr std::chrono::seconds kThreadResetLimit{30};
/// How long a turn's start waits for the app-server to accept it.
inline constexpr std::chrono::seconds kTurnStartLimit{30};

/// The bounded waits of the handle.
struct CodexHandleTiming {
    std::chrono::milliseconds interrupt_ack_wait{5000};
    std::chrono::milliseconds model_list_wait{15000};
    /// A thread reset's longest wait, the interrupt of the old turn included:
    /// its caller may hold the live-handle table meanwhile.
    std::chrono::milliseconds thread_reset_wait{kThreadResetLimit};
    /// The wait for "turn/start" to be accepted: its caller holds the
    /// live-handle table meanwhile.
    std::chrono::milliseconds turn_start_wait{kTurnStartLimit};
    /// The wait for a plan-mode switch to be answered ("thread/settings/update"):
    /// its caller holds the live-handle table meanwhile; past it the preamble
    /// approximation stands in.
    std::chrono::milliseconds plan_mode_wait{kTurnStartLimit};
};

/// What the start-up hands to the handle.
struct CodexHandleParts {
    AppHandle app;
    std::string session_id;
    std::unique_ptr<CodexChildOwnership> child;
    CodexClient client;
    std::shared_ptr<ThreadState> thread_state;
    CodexSessionPolicy policy;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<ServiceTier> service_tier;  ///< none: never configured (no key sent)
    std::optional<std::string> default_model;
    CodexHandleTiming timing;
};

class CodexProcessHandle final : public AgentProcessHandle {
public:
    explicit CodexProcessHandle(CodexHandleParts parts);

    AgentId agent_id() const override { return AgentId::Codex; }
    std::string const& session_id() const override { return session_id_; }
    /// True while another task holds the child slot or the slot holds the child.
    bool is_running() const override;

    AgentResult<void> send_user_message(std::string message) override;
    AgentResult<void> send_tool_result(std::string tool_use_id, bool flag) override;
    AgentResult<std::string> send_control_request(ControlRequestPayload payload) override;

    AgentResult<void> apply_mode(SessionMode mode) override;
    AgentResult<void> cancel_turn() override;
    std::optional<DetachedWork<void>> detached_cancel_turn() override;
    std::optional<DetachedWork<bool>> detached_is_turn_idle() override;

    AgentResult<void> set_effort(std::string effort) override;
    AgentResult<bool> respond_to_approval(std::string request_id, bool approved, std::optional<Json> answers) override;

    AgentResult<void> set_codex_policy(CodexSessionPolicy policy) override;
    std::optional<DetachedWork<void>> detached_set_codex_policy(CodexSessionPolicy policy) override;
    AgentResult<void> set_codex_plan_mode(bool enabled) override;
    AgentResult<void> set_codex_multi_agent(bool enabled) override;
    AgentResult<void> set_codex_service_tier(std::optional<std::string> tier) override;
    std::optional<DetachedWork<void>> detached_set_codex_multi_agent(bool enabled) override;
    AgentResult<std::string> reset_thread() override;
    AgentResult<Json> codex_rpc(std::string method, Json params) override;

    AgentResult<void> send_user_message_before_deadline(std::string message,
                                                        std::chrono::steady_clock::time_point deadline) override;
    std::expected<DetachedShutdown, std::string> prepare_detached_shutdown() override;
    std::string process_registry_generation() const override;
    void shutdown() && override;

    /// codex_rpc as work that holds only the client, so the caller can
    /// release the live-handle table before waiting for the answer.
    DetachedWork<Json> detached_codex_rpc(std::string method, Json params) const;
    /// Starts a turn; a deadline (epoch milliseconds) that has passed when
    /// the request would be queued sends nothing.
    AgentResult<void> start_turn(std::string prompt, std::optional<std::int64_t> deadline_ms);
    /// Asks the app-server to carry plan mode natively; whether it accepted
    /// (false too when a given limit passed without an answer).
    bool try_set_native_collaboration_mode(bool enabled,
                                           std::optional<std::chrono::milliseconds> limit = std::nullopt);

    CodexClient const& client() const { return client_; }
    std::shared_ptr<ThreadState> const& thread_state() const { return thread_state_; }
    CodexChildOwnership const& child() const { return *child_; }

    // Reads of the stored settings (for callers and tests).
    CodexSessionPolicy policy() const { return *policy_->lock(); }
    std::optional<std::string> model() const { return *model_.lock(); }
    std::optional<std::string> effort() const { return *effort_.lock(); }
    std::optional<ServiceTier> service_tier() const { return *service_tier_.lock(); }
    bool multi_agent() const { return *multi_agent_->lock(); }
    bool plan_mode() const { return *plan_mode_.lock(); }
    bool native_collaboration_mode() const { return *native_collaboration_mode_.lock(); }
    std::optional<std::string> default_model() const { return *default_model_.lock(); }

private:
    AgentResult<std::string> control_interrupt();
    std::string control_initialize();

    AppHandle app_;
    std::string session_id_;
    std::unique_ptr<CodexChildOwnership> child_;
    CodexClient client_;
    std::shared_ptr<ThreadState> thread_state_;
    std::shared_ptr<AsyncLocked<bool>> multi_agent_;
    std::shared_ptr<AsyncLocked<CodexSessionPolicy>> policy_;
    mutable AsyncLocked<std::optional<std::string>> model_;
    mutable AsyncLocked<std::optional<std::string>> effort_;
    mutable AsyncLocked<std::optional<ServiceTier>> service_tier_;
    mutable AsyncLocked<bool> plan_mode_;
    mutable AsyncLocked<bool> native_collaboration_mode_;
    mutable AsyncLocked<std::optional<std::string>> default_model_;
    CodexHandleTiming timing_;
};

/// Sends "thread/start" with params and waits for the answer, without a
/// limit unless one is given: the new thread's id (none when the reply names
/// none), "thread/start failed: {}", or "thread/start was not answered within
/// {}" once the limit passed.
AgentResult<std::optional<std::string>> send_thread_start(
    CodexClient& client, std::string const& session_id, Json params,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);
/// Sends "turn/interrupt" and waits at most wait for the acknowledgement (a
/// late one still counts as success: the request went out).
AgentResult<void> interrupt_turn(std::chrono::milliseconds wait, CodexClient& client, std::string const& session_id,
                                 std::string const& thread_id, std::string const& turn_id);
/// Sends "model/list" within limit; emits capabilities_discovered with its
/// "data" list and answers the first usable default entry's model. Slow or
/// failing answers are logged; the second value says whether it answered.
std::pair<std::optional<std::string>, bool> refresh_model_list(AppHandle const& app, CodexClient& client,
                                                               std::string const& session_id,
                                                               std::chrono::milliseconds limit);

}  // namespace ravel::agents::codex
