// The tasks that serve one running Claude Code CLI: the stdin writer, the
// stderr reader (keeps the last 20 lines), the stream parser, the attestation
// relay of a managed session, the protocol-failure notifier, the message
// router and the exit monitor. Each is a long-lived blocking task on the
// application's pool; they share only the items of ProcessTaskSet.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agents/child_reaping.h"
#include "agents/claude_code/stream_parser.h"
#include "agents/agent_interfaces.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "runtime/channel.h"
#include "runtime/locked.h"
#include "shell/command_registry.h"

namespace ravel {
class ApprovalServerState;
}

namespace ravel::agents::claude_code {

/// The CLI's stdin queue: complete lines, unbounded, closed when the writer
/// stops or when every StdinSender is gone.
using StdinQueue = Channel<std::string>;

/// A sending end of the stdin queue. Copies share one closer: when the last
/// copy is gone the queue closes, so the writer ends and the CLI sees the end
/// of its input.
class StdinSender {
public:
    StdinSender() = default;
    explicit StdinSender(std::shared_ptr<StdinQueue> queue);

    /// Queues one complete line; never waits. SendFailed "channel closed"
    /// once the queue is closed.
    Result<void> push(std::string line) const;
    std::shared_ptr<StdinQueue> const& queue() const;

private:
    struct Closer {
        explicit Closer(std::shared_ptr<StdinQueue> q) : queue(std::move(q)) {}
        Closer(Closer const&) = delete;
        Closer& operator=(Closer const&) = delete;
        ~Closer();
        std::shared_ptr<StdinQueue> const queue;
    };
    std::shared_ptr<Closer> closer_;
};

/// Held by whoever settles the CLI's ledger record (the exit monitor, a
/// shutdown's reap, the drop safety net's reap), so that two of them never
/// contend for the record's claim: the later one finds it settled.
using SettlementLock = std::mutex;

/// The last lines of the CLI's standard error.
using StderrTail = PlainLocked<std::deque<std::string>>;
/// How many stderr lines are kept.
inline constexpr std::size_t kStderrTailLines = 20;

/// The exit monitor's cadence.
struct ProcessTaskTiming {
    std::chrono::milliseconds exit_poll_interval{200};  ///< between non-blocking exit checks
    std::chrono::milliseconds exit_report_delay{2000};  ///< from the exit to its report
};

/// Everything the tasks of one CLI share.
struct ProcessTaskSet {
    CommandContext app;
    std::string session_id;
    bool managed = false;
    UniqueFd stdin_fd;
    UniqueFd stdout_fd;
    UniqueFd stderr_fd;
    std::shared_ptr<StdinQueue> stdin_queue;
    std::optional<UniqueFd> capture_file;  ///< raw stdout capture (never for managed sessions)
    std::shared_ptr<ChildSlot> child;      ///< already holds the child
    RegistrationPtr registration;
    std::shared_ptr<ContainedProcessTree const> process_tree;
    ChildReaper reaper;
    std::chrono::steady_clock::time_point started_at;
    ProcessTaskTiming timing;
    std::shared_ptr<ApprovalServerState> approvals;  ///< released when the CLI ends (may be null)
    std::shared_ptr<SettlementLock> settlement;
};

/// Starts the tasks in their order: stdin writer, stderr reader, stream
/// parser (and, when managed, the attestation relay), protocol-failure
/// notifier, message router, exit monitor.
void start_process_tasks(ProcessTaskSet set);

/// Writes each queued line in full to the CLI's standard input until the
/// queue is closed and drained or a write fails; then closes the pipe and
/// the queue.
void run_stdin_writer(UniqueFd stdin_fd, std::shared_ptr<StdinQueue> queue);

/// Logs each stderr line and keeps the last kStderrTailLines in tail; ends at
/// the end of the stream, on a read error or on a line that is not UTF-8.
void run_stderr_reader(UniqueFd stderr_fd, std::string session_id, std::shared_ptr<StderrTail> tail);

/// Checks each system/init event of a managed session for the dontAsk
/// permission mode, records the outcome with orchestration and fails the
/// turn closed on a rejection or a failed record; forwards every event
/// unchanged. Closes `to_router` when `from_parser` ends, and `from_parser`
/// when the router's channel is gone.
void run_attestation_relay(CommandContext app, std::string session_id, std::shared_ptr<StreamEventChannel> from_parser,
                           std::shared_ptr<StreamEventChannel> to_router);

/// Waits for at most one protocol-failure notice and shows it as a
/// "process_error" event; closes the notice channel.
void run_protocol_failure_notifier(CommandContext app, std::string session_id,
                                   std::shared_ptr<ProtocolNoticeChannel> notices);

/// What the exit monitor watches.
struct ExitMonitorInputs {
    CommandContext app;
    std::string session_id;
    std::shared_ptr<ChildSlot> child;
    std::shared_ptr<StderrTail> stderr_tail;
    RegistrationPtr registration;
    std::shared_ptr<ContainedProcessTree const> process_tree;
    ChildReaper reaper;
    std::chrono::steady_clock::time_point started_at;
    ProcessTaskTiming timing;
    std::shared_ptr<ApprovalServerState> approvals;
    std::shared_ptr<SettlementLock> settlement;
};

/// Polls the child until it exits (or is found orphaned or unreadable), ends
/// what remains of its group, settles its registration, releases the
/// session's approvals, and after the report delay marks the session idle and
/// emits "process_exited". Ends without a report when the child slot is found
/// empty (shutdown took the child and releases the approvals itself).
void run_exit_monitor(ExitMonitorInputs in);

/// Ends the tool approvals still waiting for the session (their hook
/// processes died with the CLI; the front end gets their dismissals) and
/// forgets the tools the session was prompted for. Nothing without approvals.
void release_session_approvals(ApprovalServerState* approvals, std::string const& session_id);

/// The raw stdout capture file ~/.ravelthorn/raw-stream-{id}.jsonl (opened
/// for appending, mode 0600) when RAVELTHORN_RAW_STREAM_LOG is exactly "1".
/// It is one of the application's own files: a stranger at its name is moved
/// aside whole and named in the log, never written or waited on.
std::optional<UniqueFd> maybe_open_raw_stream_log(std::string const& session_id);

}  // namespace ravel::agents::claude_code
