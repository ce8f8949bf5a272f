// The Codex app-server child and the tasks that serve it: the ownership of
// the child (ledger registration, child slot, process group), the stdin
// writer, the stderr reader (last 40 lines), the stdout reader that reads
// and dispatches every line, and the monitor that watches the child every
// 200 ms and reports its exit. Each task is a long-lived pool task that ends
// on its own when its stream or its child ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "agents/agent_interfaces.h"
#include "agents/child_reaping.h"
#include "agents/codex/client.h"
#include "agents/codex/notifications.h"
#include "agents/codex/translation_line.h"
#include "agents/codex/wire_log.h"
#include "core/unique_fd.h"
#include "runtime/locked.h"
#include "shell/command_registry.h"

namespace ravel {
class TaskPool;
}

namespace ravel::agents::codex {

/// The last lines of the app-server's standard error.
using StderrTail = PlainLocked<std::deque<std::string>>;
inline constexpr std::size_t kCodexStderrTailLines = 40;

/// The monitor's cadence.
struct CodexTaskTiming {
    std::chrono::milliseconds exit_poll_interval{200};
    std::chrono::milliseconds exit_report_delay{2000};
};

/// Owns the app-server child: whoever takes the child out of the slot first
/// (the monitor, a reap or shutdown) reaps it. Destroying the ownership kills
/// the child's process group; the monitor then settles the rest.
class CodexChildOwnership {
public:
    CodexChildOwnership(RegistrationPtr registration, std::shared_ptr<ChildSlot> child,
                        std::shared_ptr<ContainedProcessTree const> tree, ChildReaper reaper, TaskPool& pool);
    ~CodexChildOwnership();
    CodexChildOwnership(CodexChildOwnership const&) = delete;
    CodexChildOwnership& operator=(CodexChildOwnership const&) = delete;

    RegistrationPtr const& registration() const { return registration_; }
    std::shared_ptr<ChildSlot> const& child() const { return child_; }
    std::shared_ptr<ContainedProcessTree const> const& tree() const { return tree_; }
    ChildReaper const& reaper() const { return reaper_; }
    TaskPool& pool() const { return *pool_; }
    std::uint32_t pid() const { return registration_->pid(); }

    /// Terminates the group, reaps the child and settles its registration on
    /// a task of its own, and waits for it: true when proven gone.
    bool reap(std::string const& label) const;
    /// The same work, owning what it needs, to run later (shutdown).
    std::move_only_function<bool()> prepare_reap(std::string label) const;

private:
    RegistrationPtr registration_;
    std::shared_ptr<ChildSlot> child_;
    std::shared_ptr<ContainedProcessTree const> tree_;
    ChildReaper reaper_;
    TaskPool* pool_;
};

/// What the monitor needs.
struct CodexMonitorInputs {
    AppHandle app;
    std::string session_id;
    std::shared_ptr<ChildSlot> child;
    RegistrationPtr registration;
    std::shared_ptr<ContainedProcessTree const> tree;
    ChildReaper reaper;
    std::shared_ptr<StderrTail> stderr_tail;
    std::chrono::steady_clock::time_point started_at;
    CodexTaskTiming timing;
};

/// Puts the child into a new slot, builds its ownership and starts its
/// monitor (not awaited).
std::unique_ptr<CodexChildOwnership> start_codex_child_monitor(Child child, RegistrationPtr registration,
                                                               std::shared_ptr<ContainedProcessTree const> tree,
                                                               ChildReaper reaper, AppHandle const& app,
                                                               std::string session_id,
                                                               std::shared_ptr<StderrTail> stderr_tail,
                                                               std::chrono::steady_clock::time_point started_at,
                                                               CodexTaskTiming timing = {});

/// Watches the child until it exits, is found orphaned or cannot be
/// inspected; ends its group, settles its registration, and after the report
/// delay marks the session idle and emits process_exited. Ends silently when
/// the slot is found empty.
void run_codex_monitor(CodexMonitorInputs in);

/// Writes each queued line to the child's stdin until the queue is closed
/// and drained or a write fails; then closes the pipe and the queue.
void run_codex_stdin_writer(UniqueFd stdin_fd, std::shared_ptr<OutgoingQueue> queue, std::string session_id,
                            WireLog wire_log);
/// Logs each stderr line and keeps the last 40 in tail.
void run_codex_stderr_reader(UniqueFd stderr_fd, std::string session_id, WireLog wire_log,
                             std::shared_ptr<StderrTail> tail);
/// Reads each received line once and hands it on: a hot notification
/// (deltas, token usage) as its tokenised line to the notification path,
/// every other notification and each request to the client's handlers (all
/// return at once), answers to complete_pending. Lines that are not plain
/// notifications are read by jsonrpc::parse_line, whose failure is logged and
/// the line skipped.
class CodexStdoutDispatch {
public:
    /// Without on_line, hot notifications go to the client's handler too.
    CodexStdoutDispatch(std::string session_id, CodexClient client, NotificationLineHandler on_line);

    void dispatch(std::string_view line);
    CodexClient& client() { return client_; }

private:
    std::string session_id_;
    CodexClient client_;
    NotificationLineHandler on_line_;
    TokenizedLine line_;
};

/// Dispatches each stdout line (CodexStdoutDispatch). At the end of the
/// output the client's waiting requests end as cancelled and its queue
/// closes.
void run_codex_stdout_reader(UniqueFd stdout_fd, std::string session_id, WireLog wire_log, CodexClient client,
                             NotificationLineHandler on_line);

/// Starts the three stdio tasks on the pool (the stderr reader only for a
/// valid descriptor).
void start_codex_stdin_writer(TaskPool& pool, UniqueFd stdin_fd, std::shared_ptr<OutgoingQueue> queue,
                              std::string session_id, WireLog wire_log);
void start_codex_stderr_reader(TaskPool& pool, UniqueFd stderr_fd, std::string session_id, WireLog wire_log,
                               std::shared_ptr<StderrTail> tail);
void start_codex_stdout_reader(TaskPool& pool, UniqueFd stdout_fd, std::string session_id, WireLog wire_log,
                               CodexClient client, NotificationLineHandler on_line);

}  // namespace ravel::agents::codex
