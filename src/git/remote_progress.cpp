/*
 * Keeps remote git operations in one map by id, so that any thread can cancel one, and sends their
 * progress to the shell as events. A cancel reaches the run through the flag and the process-group
 * slot, which copies of a control share. The registry's mutex guards the map alone and is never
 * held during a kill or an emit.
 */
#include "git/remote_progress.h"

#include <signal.h>

#include <map>

#include <spdlog/spdlog.h>

#include "platform/shell.h"

namespace ravel::git {

namespace {

// The registry is process-wide: a cancel request names an operation by id
// from any thread.
struct RemoteOperations {
    std::mutex mutex;
    std::map<std::string, RemoteOperationControl> by_id;
};

RemoteOperations& remote_operations() {
    static RemoteOperations ops;
    return ops;
}

}  // namespace

void register_remote_operation(RemoteOperationControl control) {
    auto& ops = remote_operations();
    std::lock_guard lk(ops.mutex);
    std::string id = control.operation_id;
    ops.by_id.insert_or_assign(std::move(id), std::move(control));
}

void unregister_remote_operation(std::string const& operation_id) {
    auto& ops = remote_operations();
    std::lock_guard lk(ops.mutex);
    ops.by_id.erase(operation_id);
}

void report_remote_progress(Shell& shell, RemoteOperationControl const& control, GitRemoteOperationPhase phase,
                            std::optional<std::uint8_t> percent, std::string message) {
    auto elapsed = std::chrono::steady_clock::now() - control.registered_at;
    GitRemoteProgressEvent ev{control.operation_id,
                              control.project_path,
                              control.kind,
                              phase,
                              percent,
                              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()),
                              std::move(message)};
    // A failed emit is only logged, so a cancel that has already set the flag still returns true.
    try {
        shell.emit("git-remote-progress", json::write(ev));
    } catch (std::exception const& e) {
        spdlog::warn("[git-remote] could not emit progress for {}: {}", control.operation_id, e.what());
    }
}

bool cancel_git_remote_operation(Shell& shell, std::string const& operation_id) {
    std::optional<RemoteOperationControl> control;
    {
        auto& ops = remote_operations();
        std::lock_guard lk(ops.mutex);
        auto it = ops.by_id.find(operation_id);
        if (it == ops.by_id.end()) return false;
        // The copy keeps flag and slot alive if the operation is unregistered meanwhile.
        control = it->second;  // shares the flag and the slot
    }
    // Set before the slot is read: with no child recorded yet, the flag is the only sign of the
    // cancel.
    control->cancelled->store(true);
    std::optional<pid_t> pgid;
    {
        std::lock_guard lk(control->process_group->mutex);
        pgid = control->process_group->pgid;
    }
    // A negative pid signals the whole group: pgid 4321 becomes kill(-4321). A 0 would signal this
    // process's own group, hence the check.
    if (pgid && *pgid > 0) ::kill(-*pgid, SIGKILL);
    report_remote_progress(shell, *control, GitRemoteOperationPhase::Cancelling, std::nullopt,
                           "Stopping the Git process and refreshing repository state\u2026");
    return true;
}

}  // namespace ravel::git
