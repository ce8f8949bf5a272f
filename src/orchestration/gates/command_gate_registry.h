// The command gates running in this process, by execution id: each entry's
// owner, cancellation, published process group and the first error that kept
// it from settling; the guard that owns an entry; the gate's result record.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/unique_fd.h"
#include "json/json.h"
#include "json/read.h"
#include "process/group_shutdown.h"
#include "runtime/fair_rw_lock.h"
#include "runtime/notifier.h"

namespace ravel {
class AppState;
namespace worktree {
struct WorktreeLifecycleGuard;
}
}  // namespace ravel

namespace ravel::orchestration {

/// The step attempt that owns a gate.
struct CommandGateOwner {
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;

    /// Trimmed texts; "Command gate runId cannot be empty", "... stepId ...",
    /// "Command gate attempt must be positive", the first that applies.
    static std::expected<CommandGateOwner, std::string> make(std::string_view run_id, std::string_view step_id,
                                                             std::int64_t attempt);
};

/// The process group a gate started: its ledger record, the permit of a
/// verified shutdown in progress, and the helper's pid (= its group id).
struct CommandGateProcessOwnership {
    std::optional<pid_tracker::ProcessRegistration> registration;
    std::optional<pid_tracker::GroupShutdownPermit> shutdown_permit;
    std::optional<std::uint32_t> pid;
    /// The gate's own settlement holds the group's ledger claim; a shutdown
    /// asked meanwhile leaves the stop to it instead of claiming again.
    bool settling = false;
};

/// The shared state of one registered gate.
class CommandGateRunState {
public:
    explicit CommandGateRunState(std::optional<CommandGateOwner> owner);

    std::optional<CommandGateOwner> const& owner() const { return owner_; }

    /// Sets the cancelled flag (once) and wakes every waiter of it.
    void cancel();
    bool is_cancelled() const { return cancelled_.load(); }
    /// Returns once the gate is cancelled.
    void wait_cancelled();
    /// Readable once the gate is cancelled (for poll alongside other waits).
    int cancel_fd() const { return cancel_event_.get(); }

    std::optional<std::string> settlement_error() const;
    /// Keeps the first recorded error; wakes the settlement waiters only
    /// when this one was recorded.
    void record_settlement_error(std::string text);
    /// Overwrites the recorded error and wakes the settlement waiters.
    void replace_settlement_error(std::string text);
    /// Nothing once the gate is retired, else the recorded settlement error;
    /// waits while there is neither.
    std::expected<void, std::string> wait_settled_or_error();

    bool is_retired() const { return retired_.load(); }
    bool is_retained() const { return retained_.load(); }

    /// The process ownership under its lock.
    std::mutex process_mutex;
    CommandGateProcessOwnership process;
    /// Serialises cancellers that recover this gate.
    std::mutex cancel_lock;

private:
    friend class CommandGateRegistry;
    friend class CommandGateRegistryGuard;
    friend void mark_command_gate_retired(CommandGateRunState& state, bool clear_retention);

    std::optional<CommandGateOwner> owner_;
    Notifier cancel_notify_;
    Notifier settle_notify_;
    mutable std::mutex error_mutex_;
    std::optional<std::string> settlement_error_;
    std::atomic<bool> cancelled_{false};
    std::atomic<bool> retired_{false};
    std::atomic<bool> retained_{false};
    UniqueFd cancel_event_;
};

/// A shared reference to one gate's state.
using CommandGateRunHandle = std::shared_ptr<CommandGateRunState>;

class CommandGateRegistryGuard;

/// The gates of this process by execution id.
class CommandGateRegistry : public std::enable_shared_from_this<CommandGateRegistry> {
public:
    /// Registers a new gate: its handle and the guard that owns the entry.
    /// "Command gate executionId {} is already active", or the id check's text.
    std::expected<std::pair<CommandGateRunHandle, CommandGateRegistryGuard>, std::string> reserve(
        std::string const& execution_id, std::optional<CommandGateOwner> owner);
    /// The handle registered under the id.
    CommandGateRunHandle find(std::string const& execution_id) const;
    /// The gates whose owner's run id is exactly run_id, in registration order.
    std::vector<std::pair<std::string, CommandGateRunHandle>> gates_of_run(std::string_view run_id) const;
    /// Removes the entry only when it holds exactly this state.
    bool remove_exact(std::string const& execution_id, CommandGateRunState const* state);

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, CommandGateRunHandle>> entries_;
};

/// An empty registry.
std::shared_ptr<CommandGateRegistry> new_command_gate_registry();
/// The application state's registry; "Command gate registry is unavailable"
/// when the state holds none.
std::expected<std::shared_ptr<CommandGateRegistry>, std::string> command_gate_registry(AppState& state);

/// The owning side of one registry entry, held by the executing task.
/// Dropped unretired, it leaves the entry retained for recovery.
class CommandGateRegistryGuard {
public:
    CommandGateRegistryGuard(std::shared_ptr<CommandGateRegistry> registry, std::string execution_id,
                             CommandGateRunHandle handle);
    CommandGateRegistryGuard(CommandGateRegistryGuard&& other) noexcept;
    CommandGateRegistryGuard& operator=(CommandGateRegistryGuard&&) = delete;
    ~CommandGateRegistryGuard();

    std::string const& execution_id() const { return execution_id_; }
    CommandGateRunHandle const& handle() const { return handle_; }
    /// Removes exactly this entry after the terminal proof and wakes the
    /// settlement waiters. "Command gate {} lost its exact registry
    /// ownership before terminal retirement".
    std::expected<void, std::string> retire_after_terminal_proof();

private:
    std::shared_ptr<CommandGateRegistry> registry_;
    std::string execution_id_;
    CommandGateRunHandle handle_;
    bool retired_ = false;
    bool moved_ = false;
};

/// Removes exactly the state from the registry after a retained gate's
/// recovery, clearing its retention and error. "Command gate {} lost its
/// exact retained registry ownership".
std::expected<void, std::string> retire_retained_command_gate_exact(CommandGateRegistry& registry,
                                                                   std::string const& execution_id,
                                                                   CommandGateRunHandle const& handle);

/// Checks an execution id: "Command gate executionId cannot be empty",
/// "... cannot exceed 128 bytes", "Command gate executionId is unsafe: {}".
std::expected<void, std::string> validate_command_gate_execution_id(std::string_view id);
/// The requested id (checked, trimmed) or a new random one.
std::expected<std::string, std::string> command_gate_execution_id(std::optional<std::string> const& requested);

/// What a gate's executing task holds while it may start the process: the
/// run's effect fence (read), the worktree lifecycle lock, the owner and the
/// approved commit.
struct CommandGateSpawnAuthority {
    CommandGateSpawnAuthority();
    CommandGateSpawnAuthority(CommandGateSpawnAuthority&&) noexcept;
    CommandGateSpawnAuthority& operator=(CommandGateSpawnAuthority&&) noexcept;
    ~CommandGateSpawnAuthority();

    FairRwLock::ReadGuard fence;
    std::unique_ptr<worktree::WorktreeLifecycleGuard> lifecycle;
    AppState* state = nullptr;
    CommandGateOwner owner;
    std::optional<std::string> snapshot_sha;
};

/// The result of one command gate, as returned and stored.
struct OrchestrationCommandGateResult {
    std::string execution_id;
    bool success = false;
    std::optional<std::int32_t> exit_code;
    std::string stdout_text;
    std::string stderr_text;
    std::uint64_t duration_ms = 0;
    bool timed_out = false;
    bool cancelled = false;
};

/// Milliseconds since start, saturating.
std::uint64_t command_gate_elapsed_ms(std::chrono::steady_clock::time_point start);
/// A gate that produced nothing: success false, no exit code, empty output.
OrchestrationCommandGateResult empty_command_gate_result(std::string execution_id,
                                                         std::chrono::steady_clock::time_point start, bool timed_out,
                                                         bool cancelled);

/// A result or the error text of a gate.
using CommandGateOutcome = std::expected<OrchestrationCommandGateResult, std::string>;
/// The outcome after a settlement error: a result becomes the error alone,
/// an error E becomes "E; error".
CommandGateOutcome command_gate_result_with_terminal_error(CommandGateOutcome outcome, std::string const& error);

Json command_gate_result_json(OrchestrationCommandGateResult const& result);
/// Reads a stored result (unknown keys ignored, exitCode may be missing).
std::expected<OrchestrationCommandGateResult, std::string> command_gate_result_from_json(Json const& value);

}  // namespace ravel::orchestration

RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationCommandGateResult)
