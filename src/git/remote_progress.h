// Long-running remote git operations: the registry a running operation would
// enter, its progress event "git-remote-progress" and cancellation.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "json/record.h"

namespace ravel {
class Shell;
}

namespace ravel::git {

/// What a remote operation does.
enum class GitRemoteOperationKind { Fetch, Pull, Push, Publish };

/// Where a remote operation is.
enum class GitRemoteOperationPhase {
    Queued,
    WaitingForRepository,
    Validating,
    Connecting,
    Transferring,
    Finalizing,
    Cancelling,
    Completed,
    Failed,
    Cancelled,
};

/// The payload of "git-remote-progress".
struct GitRemoteProgressEvent {
    std::string operation_id;
    std::string project_path;
    GitRemoteOperationKind kind = GitRemoteOperationKind::Fetch;
    GitRemoteOperationPhase phase = GitRemoteOperationPhase::Queued;
    std::optional<std::uint8_t> progress_percent;
    std::uint64_t elapsed_ms = 0;
    std::string message;
};

/// The process-group slot of a running operation's git child.
struct ProcessGroupSlot {
    std::mutex mutex;
    std::optional<pid_t> pgid;
};

/// One registered operation; the flag and the slot are shared with copies.
struct RemoteOperationControl {
    std::string operation_id;
    std::string project_path;
    GitRemoteOperationKind kind = GitRemoteOperationKind::Fetch;
    std::chrono::steady_clock::time_point registered_at = std::chrono::steady_clock::now();
    std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<ProcessGroupSlot> process_group = std::make_shared<ProcessGroupSlot>();
};

/// Adds an operation to the process-wide registry (replacing one of the same id).
void register_remote_operation(RemoteOperationControl control);
/// Removes an operation from the registry.
void unregister_remote_operation(std::string const& operation_id);

/// Emits one "git-remote-progress" event for the operation.
void report_remote_progress(Shell& shell, RemoteOperationControl const& control, GitRemoteOperationPhase phase,
                            std::optional<std::uint8_t> percent, std::string message);

/// Asks a registered operation to stop: sets its flag, kills its git child's
/// process group and reports "cancelling". False when the id is unknown.
bool cancel_git_remote_operation(Shell& shell, std::string const& operation_id);

}  // namespace ravel::git

namespace ravel::json {
template <>
struct EnumSpec<git::GitRemoteOperationKind> {
    static constexpr std::string_view name = "GitRemoteOperationKind";
    static constexpr std::string_view names[] = {"fetch", "pull", "push", "publish"};
};
template <>
struct EnumSpec<git::GitRemoteOperationPhase> {
    static constexpr std::string_view name = "GitRemoteOperationPhase";
    static constexpr std::string_view names[] = {"queued",   "waitingForRepository", "validating", "connecting",
                                                 "transferring", "finalizing",       "cancelling", "completed",
                                                 "failed",   "cancelled"};
};
template <>
struct RecordSpec<git::GitRemoteProgressEvent> {
    static constexpr std::string_view name = "GitRemoteProgressEvent";
    static constexpr FieldSpec fields[] = {
        required<&git::GitRemoteProgressEvent::operation_id>("operationId"),
        required<&git::GitRemoteProgressEvent::project_path>("projectPath"),
        required<&git::GitRemoteProgressEvent::kind>("kind"),
        required<&git::GitRemoteProgressEvent::phase>("phase"),
        optional<&git::GitRemoteProgressEvent::progress_percent>("progressPercent"),
        required<&git::GitRemoteProgressEvent::elapsed_ms>("elapsedMs"),
        required<&git::GitRemoteProgressEvent::message>("message"),
    };
};
}  // namespace ravel::json
