/*
 * Turns prompts and control requests for one running CLI into encoded lines on its stdin queue,
 * and ends the CLI on shutdown or drop. The handle checks that its process record still exists,
 * forwards to ClaudeProcess and translates AppError into AgentError. Deferred sends and shutdowns
 * are closures that own copies of the shared state, so they can run without the handle. The child
 * sits in a slot shared with the exit monitor, and the settlement lock keeps shutdown and monitor
 * from settling the registration at once.
 */
#include "agents/claude_code/process_handle.h"

#include <signal.h>

#include <cerrno>
#include <exception>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/claude_code/stdin_message.h"
#include "approval/approval_server_state.h"
#include "core/text.h"
#include "runtime/task_pool.h"

namespace ravel::agents::claude_code {

namespace {

// An application error of a send, as the agent interface reports it.
AgentError agent_send_error(AppError const& error) {
    // An expired deadline keeps its own error so that a caller can tell it from a broken send;
    // other kinds, such as a closed queue, keep just their message.
    if (error.kind() == AppErrorKind::OrchestrationEffectDeadlineExceeded) return AgentError::effect_deadline_elapsed();
    return AgentError::send_failed(error.message());
}

}  // namespace

ClaudeProcess::ClaudeProcess(std::string session_id, std::optional<TempDirectory> managed_home,
                             std::shared_ptr<ChildSlot> child, StdinSender stdin_queue, RegistrationPtr registration,
                             std::shared_ptr<ContainedProcessTree const> process_tree, TaskPool& pool,
                             ChildReaper reaper, std::shared_ptr<ApprovalServerState> approvals,
                             std::shared_ptr<SettlementLock> settlement)
    : session_id_(std::move(session_id)),
      managed_home_(std::move(managed_home)),
      child_(std::move(child)),
      stdin_queue_(std::move(stdin_queue)),
      registration_(std::move(registration)),
      process_tree_(std::move(process_tree)),
      pool_(&pool),
      reaper_(std::move(reaper)),
      approvals_(std::move(approvals)),
      settlement_(std::move(settlement)) {}

ClaudeProcess::~ClaudeProcess() {
    // Dropped while a failure unwinds: touch nothing; the exit monitor finds
    // the CLI orphaned at its next check.
    if (std::uncaught_exceptions() > 0) return;
    // A destructor must not wait for the slot: if the lock is taken, the work moves to the pool
    // task below.
    auto guard = child_->try_lock();
    if (guard) {
        if (guard->has_value()) {
            (void)process_tree_->terminate();
            spdlog::warn("[process] Drop safety net: killing PID {} for session {}", registration_->pid(), session_id_);
            // The direct kill follows whatever the tree's termination returned, so a failure there
            // still leaves the CLI itself signalled.
            if (!(*guard)->signal(SIGKILL)) {
                spdlog::debug("[process] Drop direct child kill returned: {}",
                              (*guard)->reaped() ? std::string("the child was already reaped") : os_error_text(errno));
            }
            // The child stays in the slot: the exit monitor reaps it, settles
            // the registration and reports the exit.
        }
        return;
    }
    // Someone else holds the slot: let a task of its own end and reap the CLI.
    pool_->spawn([reaper = reaper_, pool = pool_, slot = child_, registration = registration_,
                  tree = process_tree_, settlement = settlement_]() mutable {
        // Held until finish() returns, as in prepare_detached_shutdown, so the exit monitor cannot
        // settle the same registration in between.
        std::lock_guard settling(*settlement);
        reaper.start_detached_contained_child_reap(*pool, std::move(slot), std::move(registration), std::move(tree),
                                                   "process drop")
            .finish();
    });
}

Result<std::string> ClaudeProcess::send_control_request_with_id(std::string request_id,
                                                               ControlRequestPayload const& payload) {
    std::string line;
    try {
        // Encoding may throw; that becomes a SendFailed error before the queue is touched, so a
        // failed encoding queues nothing.
        line = encode_control_request_line(request_id, payload);
    } catch (std::exception const& e) {
        return std::unexpected(AppError::send_failed(e.what()));
    }
    // Returns early if the queue is closed. The id returned below therefore means the line was
    // queued, not that the CLI has read or answered it.
    TRY_VOID(stdin_queue_.push(std::move(line)));
    return request_id;
}

Result<PendingSend> ClaudeProcess::prepare_detached_message_with_policy_attestation(
    std::string prompt, std::optional<std::chrono::steady_clock::time_point> deadline) {
    std::string line;
    try {
        // Encoded now rather than when run, so a prompt that cannot be encoded fails in this call
        // and not in the deferred send.
        line = encode_user_message_line(prompt);
    } catch (std::exception const& e) {
        return std::unexpected(AppError::send_failed(e.what()));
    }
    // The copied sender is an owner of the stdin queue, so dropping the process record does not by
    // itself close the queue under a waiting send. Running it moves the line out, so it is good
    // for one run.
    return PendingSend([sender = stdin_queue_, line = std::move(line), deadline]() mutable -> Result<void> {
        // A deadline equal to the current time counts as passed: with a deadline at 500 ms, a run
        // at 499 ms queues the line and one at 500 ms is refused. The later write to the pipe is
        // not covered.
        if (deadline && std::chrono::steady_clock::now() >= *deadline)
            return std::unexpected(AppError::orchestration_effect_deadline_exceeded());
        return sender.push(std::move(line));
    });
}

Result<void> ClaudeProcess::send_message_with_policy_attestation(std::string prompt) {
    PendingSend send = TRY(prepare_detached_message_with_policy_attestation(std::move(prompt), std::nullopt));
    return send();
}

Result<void> ClaudeProcess::send_message_with_policy_attestation_before_deadline(
    std::string prompt, std::chrono::steady_clock::time_point deadline) {
    PendingSend send = TRY(prepare_detached_message_with_policy_attestation(std::move(prompt), deadline));
    return send();
}

std::move_only_function<bool()> ClaudeProcess::prepare_detached_shutdown() const {
    // Copies, because the closure may outlive this object. Its copy of the slot also keeps the
    // exit monitor from counting the CLI as orphaned while the shutdown waits to run. The run
    // moves the captures out, so it is good for one run.
    return [session_id = session_id_, reaper = reaper_, pool = pool_, slot = child_, registration = registration_,
            tree = process_tree_, approvals = approvals_, settlement = settlement_]() mutable {
        spdlog::info("Shutting down Claude process for session {}", session_id);
        std::unique_lock settling(*settlement);
        bool const reaped = reaper
                                .start_detached_contained_child_reap(*pool, std::move(slot), std::move(registration),
                                                                     std::move(tree), "process")
                                .finish();
        settling.unlock();
        // The exit monitor finds the slot empty and reports nothing, so the
        // session's waiting approvals end here.
        release_session_approvals(approvals.get(), session_id);
        return reaped;
    };
}

// The process must not be null. process_ is declared first in the class and so is set before the
// two copies are read through it; they keep the session id and generation available after
// shutdown() has dropped the record.
ClaudeCodeProcessHandle::ClaudeCodeProcessHandle(std::unique_ptr<ClaudeProcess> process)
    : process_(std::move(process)),
      session_id_(process_->session_id()),
      generation_(process_->registration()->record_id()) {}

AgentResult<ClaudeProcess*> ClaudeCodeProcessHandle::live_process() {
    if (!process_) return std::unexpected(agent_send_error(AppError::send_failed("channel closed")));
    return process_.get();
}

bool ClaudeCodeProcessHandle::is_running() const {
    if (!process_) return false;
    auto guard = process_->child()->try_lock();
    // A held lock means another task is busy with the slot at this moment; that counts as running
    // until the slot is seen empty.
    if (!guard) return true;
    return guard->has_value();
}

AgentResult<void> ClaudeCodeProcessHandle::send_user_message(std::string message) {
    ClaudeProcess* process = TRY(live_process());
    auto sent = process->send_message_with_policy_attestation(std::move(message));
    if (!sent) return std::unexpected(agent_send_error(sent.error()));
    return {};
}

AgentResult<void> ClaudeCodeProcessHandle::send_tool_result(std::string, bool) {
    // Refused without looking at the process, so the answer is the same before and after shutdown.
    return std::unexpected(
        AgentError::not_supported(AgentId::ClaudeCode, "send_tool_result (Claude uses the PreToolUse approval server)"));
}

AgentResult<std::string> ClaudeCodeProcessHandle::send_control_request(ControlRequestPayload payload) {
    return send_control_request_with_id(new_control_request_id(), std::move(payload));
}

AgentResult<std::string> ClaudeCodeProcessHandle::send_control_request_with_id(std::string request_id,
                                                                               ControlRequestPayload payload) {
    ClaudeProcess* process = TRY(live_process());
    auto sent = process->send_control_request_with_id(std::move(request_id), payload);
    if (!sent) return std::unexpected(agent_send_error(sent.error()));
    return std::move(*sent);
}

AgentResult<void> ClaudeCodeProcessHandle::apply_mode(SessionMode mode) {
    // The request id is dropped: success says the line was queued, not that the CLI has changed
    // its mode.
    auto sent = send_control_request(control::SetPermissionMode{std::string(permission_mode_name(mode))});
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
}

AgentResult<void> ClaudeCodeProcessHandle::cancel_turn() {
    auto sent = send_control_request(control::Interrupt{});
    if (!sent) return std::unexpected(std::move(sent.error()));
    return {};
}

AgentResult<void> ClaudeCodeProcessHandle::send_user_message_before_deadline(
    std::string message, std::chrono::steady_clock::time_point deadline) {
    ClaudeProcess* process = TRY(live_process());
    auto sent = process->send_message_with_policy_attestation_before_deadline(std::move(message), deadline);
    if (!sent) return std::unexpected(agent_send_error(sent.error()));
    return {};
}

AgentResult<std::optional<DetachedWork<void>>> ClaudeCodeProcessHandle::prepare_detached_managed_user_message(
    std::string message, std::optional<std::chrono::steady_clock::time_point> deadline) {
    ClaudeProcess* process = TRY(live_process());
    auto prepared = process->prepare_detached_message_with_policy_attestation(std::move(message), deadline);
    if (!prepared) return std::unexpected(agent_send_error(prepared.error()));
    // Captures just the prepared send, so it runs without this handle. Encoding errors have
    // already been returned above; those of the deadline or the queue come from the run.
    return std::optional<DetachedWork<void>>(
        DetachedWork<void>([send = std::move(*prepared)]() mutable -> AgentResult<void> {
            auto sent = send();
            if (!sent) return std::unexpected(agent_send_error(sent.error()));
            return {};
        }));
}

std::expected<DetachedShutdown, std::string> ClaudeCodeProcessHandle::prepare_detached_shutdown() {
    // After shutdown there is nothing left to reap.
    if (!process_) return DetachedShutdown([]() -> std::expected<void, std::string> { return {}; });
    return DetachedShutdown([session_id = session_id_, reap = process_->prepare_detached_shutdown()]() mutable
                            -> std::expected<void, std::string> {
        if (reap()) return {};
        return std::unexpected(fmt::format("Claude process group for session {} could not be proven reaped", session_id));
    });
}

std::string ClaudeCodeProcessHandle::process_registry_generation() const { return generation_; }

void ClaudeCodeProcessHandle::shutdown() && {
    if (!process_) return;
    // Shutdown never fails; an unproven reap keeps the ledger record for
    // recovery to finish.
    (void)process_->prepare_detached_shutdown()();
    // Dropped after the reap, not before, so a managed home is not deleted until the reaper has
    // finished with the CLI that uses it. A second call returns at the null check.
    process_.reset();
}

}  // namespace ravel::agents::claude_code
