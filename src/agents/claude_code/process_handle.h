// ClaudeProcess, one spawned Claude Code CLI, and ClaudeCodeProcessHandle,
// the session's AgentProcessHandle around it: prompts and control requests
// become lines on the CLI's stdin queue, shutdown kills the CLI's process
// group and reaps it with proof, and what only other agent kinds serve is
// refused with fixed texts.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/child_reaping.h"
#include "agents/claude_code/process_tasks.h"
#include "core/result.h"
#include "core/temp_directory.h"

namespace ravel {
class ApprovalServerState;
class TaskPool;
}

namespace ravel::agents::claude_code {

/// A user line encoded and ready to be queued later: it owns its own sender
/// and checks its deadline when it first runs; dropped unrun it writes nothing.
using PendingSend = std::move_only_function<Result<void>()>;

/// One spawned Claude Code CLI. Dropping it without a shutdown kills the
/// CLI's process group (the drop safety net); the exit monitor then reaps the
/// child. A managed session's private home is deleted with it.
class ClaudeProcess {
public:
    ClaudeProcess(std::string session_id, std::optional<TempDirectory> managed_home, std::shared_ptr<ChildSlot> child,
                  StdinSender stdin_queue, RegistrationPtr registration,
                  std::shared_ptr<ContainedProcessTree const> process_tree, TaskPool& pool, ChildReaper reaper,
                  std::shared_ptr<ApprovalServerState> approvals, std::shared_ptr<SettlementLock> settlement);
    ~ClaudeProcess();
    ClaudeProcess(ClaudeProcess const&) = delete;
    ClaudeProcess& operator=(ClaudeProcess const&) = delete;

    std::string const& session_id() const { return session_id_; }
    std::optional<TempDirectory> const& managed_home() const { return managed_home_; }
    std::shared_ptr<ChildSlot> const& child() const { return child_; }
    RegistrationPtr const& registration() const { return registration_; }

    /// Queues one control-request line; returns the id. SendFailed on failure.
    Result<std::string> send_control_request_with_id(std::string request_id, ControlRequestPayload const& payload);
    /// Encodes the user line now; the returned send queues it when run,
    /// unless the deadline has passed by then (OrchestrationEffectDeadlineExceeded).
    Result<PendingSend> prepare_detached_message_with_policy_attestation(
        std::string prompt, std::optional<std::chrono::steady_clock::time_point> deadline);
    /// Prepares and runs the send at once.
    Result<void> send_message_with_policy_attestation(std::string prompt);
    Result<void> send_message_with_policy_attestation_before_deadline(std::string prompt,
                                                                       std::chrono::steady_clock::time_point deadline);
    /// The reap of shutdown, owning what it needs: true when the child was
    /// proven reaped and its registration settled. Afterwards the approvals
    /// still waiting for the session are ended.
    std::move_only_function<bool()> prepare_detached_shutdown() const;

private:
    std::string session_id_;
    std::optional<TempDirectory> managed_home_;
    std::shared_ptr<ChildSlot> child_;
    StdinSender stdin_queue_;
    RegistrationPtr registration_;
    std::shared_ptr<ContainedProcessTree const> process_tree_;
    TaskPool* pool_;
    ChildReaper reaper_;
    std::shared_ptr<ApprovalServerState> approvals_;
    std::shared_ptr<SettlementLock> settlement_;
};

/// The live handle of one Claude Code session.
class ClaudeCodeProcessHandle final : public AgentProcessHandle {
public:
    explicit ClaudeCodeProcessHandle(std::unique_ptr<ClaudeProcess> process);

    /// The process record; none after shutdown.
    ClaudeProcess* process() { return process_.get(); }

    AgentId agent_id() const override { return AgentId::ClaudeCode; }
    std::string const& session_id() const override { return session_id_; }
    /// Never waits: true while another task holds the child slot's lock;
    /// false after shutdown.
    bool is_running() const override;

    AgentResult<void> send_user_message(std::string message) override;
    AgentResult<void> send_tool_result(std::string tool_use_id, bool flag) override;
    AgentResult<std::string> send_control_request(ControlRequestPayload payload) override;
    AgentResult<std::string> send_control_request_with_id(std::string request_id,
                                                          ControlRequestPayload payload) override;

    AgentResult<void> apply_mode(SessionMode mode) override;
    AgentResult<void> cancel_turn() override;

    AgentResult<void> send_user_message_before_deadline(std::string message,
                                                        std::chrono::steady_clock::time_point deadline) override;
    AgentResult<std::optional<DetachedWork<void>>> prepare_detached_managed_user_message(
        std::string message, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt) override;
    std::expected<DetachedShutdown, std::string> prepare_detached_shutdown() override;
    std::string process_registry_generation() const override;
    /// Kills the CLI's group, reaps it and drops the process record (and with
    /// it a managed session's private home). Only destruction may follow.
    void shutdown() && override;

private:
    /// The record, or the closed-queue error once shutdown dropped it.
    AgentResult<ClaudeProcess*> live_process();

    std::unique_ptr<ClaudeProcess> process_;
    std::string session_id_;
    std::string generation_;
};

}  // namespace ravel::agents::claude_code
