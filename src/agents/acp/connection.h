// AcpConnection: the stdio side of one ACP agent process. It owns the stdin
// writer, the stdout reader that parses every line and routes it through the
// client, the stderr reader that keeps the last 40 lines, the JSON-RPC
// client, and the ownership of the child with its monitor, which notices the
// exit every 200 ms, reaps the child, settles its ledger record and calls the
// session's exit callback. The tasks are detached and end by themselves.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/acp/client.h"
#include "agents/acp/wire_log.h"
#include "agents/agent_interfaces.h"
#include "agents/child_reaping.h"
#include "core/unique_fd.h"
#include "runtime/locked.h"

namespace ravel::agents::acp {

/// The last lines of the agent's standard error, oldest first.
using AcpStderrTail = PlainLocked<std::deque<std::string>>;
inline constexpr std::size_t kAcpStderrTailLines = 40;

/// Once the agent has gone, how long the stdout reader gets to route what
/// it still holds before the requests left waiting are ended.
inline constexpr std::chrono::milliseconds kAcpReaderGraceAfterExit{1000};

/// Called once by the monitor, after the child was reaped or cleaned up,
/// with its exit code (none when a signal ended it or it could not be
/// inspected) and the stderr tail.
using AcpExitCallback = std::function<void(std::optional<std::int32_t> exit_code, AcpStderrTail& tail)>;

/// Ends the readers of an agent that is gone while some process that left
/// its group still holds an output pipe open; without it the stdout reader
/// would keep its task, the client and the writer until that process ends.
class AcpReaderStop {
public:
    AcpReaderStop();
    /// Readable once signalled; -1 when it could not be made (the reader then
    /// ends only with the stream).
    int fd() const { return fd_.get(); }
    void signal() const;

private:
    UniqueFd fd_;
};

/// The three shared references that own the child: whoever takes the child
/// out of the slot (the monitor, or a reap) deals with it.
class AcpChildOwnership {
public:
    AcpChildOwnership(RegistrationPtr registration, std::shared_ptr<ChildSlot> child,
                      std::shared_ptr<ContainedProcessTree const> tree, ChildReaper reaper)
        : registration_(std::move(registration)), child_(std::move(child)), tree_(std::move(tree)),
          reaper_(std::move(reaper)) {}

    /// Puts the child into a new slot and starts its monitor, polling every
    /// poll_interval; the monitor ends by calling on_exit (not when a reap
    /// took the child first).
    static AcpChildOwnership new_monitored(TaskPool& pool, Child child, RegistrationPtr registration,
                                           std::shared_ptr<ContainedProcessTree const> tree, ChildReaper reaper,
                                           std::string session_id, std::function<void(std::optional<std::int32_t>)> on_exit,
                                           std::chrono::milliseconds poll_interval = std::chrono::milliseconds(200));

    RegistrationPtr const& registration() const { return registration_; }
    std::shared_ptr<ChildSlot> const& child() const { return child_; }
    std::shared_ptr<ContainedProcessTree const> const& tree() const { return tree_; }
    ChildReaper const& reaper() const { return reaper_; }

private:
    RegistrationPtr registration_;
    std::shared_ptr<ChildSlot> child_;
    std::shared_ptr<ContainedProcessTree const> tree_;
    ChildReaper reaper_;
};

/// What AcpConnection::spawn is given.
struct AcpConnectionInputs {
    TaskPool* pool = nullptr;
    Child child;  ///< spawned with stdin and stdout piped (stderr optional)
    RegistrationPtr registration;
    std::shared_ptr<ContainedProcessTree const> tree;
    ChildReaper reaper{nullptr};
    std::string session_id;  ///< the label of every log line
    bool managed = false;    ///< orchestration-managed: never a wire log
    AcpNotificationHandler on_notification;
    AcpRequestHandler on_request;
    AcpExitCallback on_exit;
    std::chrono::milliseconds poll_interval{200};
    /// How long the stdout reader may go on routing what the agent wrote
    /// before it ended, once the agent is gone.
    std::chrono::milliseconds reader_grace{kAcpReaderGraceAfterExit};
};

/// The connection of one ACP session.
class AcpConnection {
public:
    /// Starts the writer, the stderr reader, the client with the stdout
    /// reader, and the monitor. A child without a stdin or stdout pipe is
    /// reaped at once and the start fails with "child stdin not piped" or
    /// "child stdout not piped".
    static std::expected<AcpConnection, std::string> spawn(AcpConnectionInputs inputs);

    AcpClient const& client() const { return client_; }
    AcpChildOwnership const& ownership() const { return ownership_; }
    std::shared_ptr<AcpStderrTail> const& stderr_tail() const { return stderr_tail_; }
    AcpWireLog const& wire_log() const { return wire_log_; }
    std::uint32_t pid() const { return ownership_.registration()->pid(); }

    /// The shutdown path: takes the child out of its slot and terminates its
    /// group and reaps it on a task of its own ("acp"); the monitor then
    /// reports nothing.
    DetachedChildReap start_reap() const;

    /// The agent is gone: lets the stdout reader route what it still holds
    /// for at most the grace, then ends every request still waiting as
    /// Cancelled, and every later one at once; then the readers stop once
    /// the pipes hold nothing more. A process that left the
    /// agent's group can keep the output pipe open after the agent died, so
    /// the reader's end of stream alone does not settle them.
    void end_requests_after_exit() const;

private:
    AcpConnection(TaskPool& pool, AcpWireLog log, AcpClient client, AcpChildOwnership ownership,
                  std::shared_ptr<AcpStderrTail> tail, std::shared_ptr<AcpReaderStop const> reader_stop,
                  std::string session_id, std::chrono::milliseconds reader_grace)
        : pool_(&pool), wire_log_(std::move(log)), client_(std::move(client)), ownership_(std::move(ownership)),
          stderr_tail_(std::move(tail)), reader_stop_(std::move(reader_stop)), session_id_(std::move(session_id)),
          reader_grace_(reader_grace) {}

    TaskPool* pool_;
    AcpWireLog wire_log_;
    AcpClient client_;
    AcpChildOwnership ownership_;
    std::shared_ptr<AcpStderrTail> stderr_tail_;
    std::shared_ptr<AcpReaderStop const> reader_stop_;
    std::string session_id_;
    std::chrono::milliseconds reader_grace_;
};

/// end_requests_after_exit on a client that may be gone already; then the
/// readers stop once the pipes hold nothing more.
void end_acp_requests_after_exit(WeakAcpClient const& client, AcpReaderStop const& reader_stop,
                                 std::string const& session_id, std::chrono::milliseconds reader_grace);

/// The stdio tasks (run on the calling thread; the connection starts each on
/// a pool task of its own).
void run_acp_stdin_writer(UniqueFd stdin_fd, std::shared_ptr<AcpOutgoingQueue> queue, std::string session_id,
                          AcpWireLog wire_log);
void run_acp_stdout_reader(UniqueFd stdout_fd, std::string session_id, AcpWireLog wire_log, AcpClient client,
                           std::shared_ptr<AcpReaderStop const> stop = nullptr);
void run_acp_stderr_reader(UniqueFd stderr_fd, std::string session_id, AcpWireLog wire_log,
                           std::shared_ptr<AcpStderrTail> tail, std::shared_ptr<AcpReaderStop const> stop = nullptr);

/// What the session's exit callback reports.
struct AcpExitReport {
    AgentId agent_id = AgentId::OpenCode;
    std::string session_id;
    std::string profile_id;  ///< "opencode" or "grok"
    std::chrono::steady_clock::time_point spawned_at;
    std::chrono::milliseconds report_delay{2000};
};

/// The session's exit callback: logs an abnormal exit with the stderr tail,
/// waits the report delay, then emits process_error (unless the code is 0)
/// and process_exited through the session's event path.
AcpExitCallback make_acp_exit_callback(AppHandle const& app, AcpExitReport report);

/// "Some(1)" or "None", as exit codes are written in the exit texts.
std::string acp_exit_code_text(std::optional<std::int32_t> code);

}  // namespace ravel::agents::acp
