// TerminalPool: the integrated terminals of every session, each a login shell
// (or a program run by it) on a pseudo-terminal, leading its own process group
// recorded in the ownership ledger; at most six per session. A per-session
// gate keeps creations and a session's shutdown apart; a terminal is closed
// only when its group's end is proven, else it stays in the pool for a retry.
//
// A terminal starts at 24 × 80, leading its own session and process group,
// and is recorded in the ledger before it is listed. A creation is refused
// while the session's terminals are being closed, or when a close began and
// ended while it waited; it spawns in the canonical directory it checked and
// marked. Input goes through the terminal's own writer with no table lock
// held, and a Stop ends a waiting write. A close claims the group, sends
// TERM, after 500 ms KILL when needed, tears the terminal down, waits for the
// reader's reap and removes the ledger record (the release gives members the
// KILL has just reached up to 2 s to exit, also when the shell had ended
// before); any missing proof puts the terminal back and answers "… retry
// Stop". A Stop that arrives while the reader settles the shell's exit in the
// ledger waits for that settlement, then finds the group gone or ends what
// is left of it; the dev-server stop and the batch closes share this path.
// Batch closes (a session, a checkout, every terminal at exit) run their
// closes side by side and name every terminal left unresolved.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agents/process_registrar.h"
#include "core/result.h"
#include "core/unique_fd.h"
#include "platform/pseudo_terminal.h"
#include "runtime/handoff_mutex.h"
#include "runtime/locked.h"
#include "runtime/own_task.h"

namespace ravel {

class Shell;
class TaskPool;

/// The most terminals one session may have.
inline constexpr std::size_t kMaxTerminalsPerSession = 6;
/// How long input may wait for the terminal to take it.
inline constexpr std::chrono::milliseconds kTerminalInputTimeLimit{5000};

/// The terminal gate of one session: a creation holds its lock for the whole
/// creation, a session shutdown for the whole shutdown.
struct SessionTerminalGate {
    HandoffMutex lock;
    std::atomic<bool> shutting_down{false};
    /// Advanced when a shutdown begins and again when it ends.
    std::atomic<std::uint64_t> generation{0};
};

/// The raised shutdown gate of a session. Dropping it lowers the gate again
/// (next generation, no longer shutting down) and releases its lock.
class SessionTerminalShutdown {
public:
    SessionTerminalShutdown(std::string session_id, std::shared_ptr<SessionTerminalGate> gate,
                            HandoffMutex::Guard guard);
    SessionTerminalShutdown(SessionTerminalShutdown&&) noexcept = default;
    SessionTerminalShutdown& operator=(SessionTerminalShutdown&&) = delete;
    ~SessionTerminalShutdown();

    std::string const& session_id() const { return session_id_; }
    std::shared_ptr<SessionTerminalGate> const& gate() const { return gate_; }

private:
    std::string session_id_;
    std::shared_ptr<SessionTerminalGate> gate_;
    HandoffMutex::Guard guard_;
};

/// The input side of a terminal, shared by the commands that write to it.
class TerminalWriter {
public:
    explicit TerminalWriter(UniqueFd fd);
    /// Writes all of bytes unless the deadline passes or the terminal is
    /// closed first; the OS error text, or a text saying which of the two.
    std::expected<void, std::string> write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
    /// Ends a write waiting for the terminal (the terminal is being closed).
    void close();

private:
    HandoffMutex mutex_;
    UniqueFd fd_;
    UniqueFd closed_;  // an eventfd, readable once closed
};

/// Asks a terminal's reader to stop at its next turn.
class ReaderStop {
public:
    ReaderStop();
    void send();
    int fd() const { return fd_.get(); }
    bool sent() const;

private:
    UniqueFd fd_;  // an eventfd
};

/// Who settles a terminal's ledger record.
enum class TerminalOwnership : std::uint8_t { Active = 0, ClaimedByClose = 1, Released = 2 };

/// One live (or retained) terminal.
struct PtyProcess {
    std::string session_id;
    bool is_dev_server = false;
    std::optional<std::uint32_t> pid;
    agents::RegistrationPtr registration;  ///< null when none was made
    std::optional<PtyMaster> master;       ///< for resizing; taken by a close
    std::shared_ptr<TerminalWriter> writer;
    UniqueFd killer;  ///< a pidfd of the shell process (may be invalid)
    std::shared_ptr<ReaderStop> reader_stop;
    std::optional<OwnTaskFuture<void>> reader_task;
    std::shared_ptr<std::atomic<bool>> shutdown_requested;
    std::shared_ptr<std::atomic<std::uint8_t>> ownership_state;
    Shell* app = nullptr;
};

/// The integrated terminals of every session (a managed state).
class TerminalPool {
public:
    /// Without a task pool no terminal can be created.
    TerminalPool();
    explicit TerminalPool(TaskPool& pool, std::shared_ptr<agents::ProcessRegistrar> ledger = nullptr);
    ~TerminalPool();
    TerminalPool(TerminalPool const&) = delete;
    TerminalPool& operator=(TerminalPool const&) = delete;

    // ---- creation, input, size, listing ----
    /// Opens a terminal for the session in cwd: the login shell, or (with a
    /// program) the login shell running it with its arguments. The new id.
    Result<std::string> create_terminal(Shell& app, std::string const& session_id, std::string const& cwd,
                                        std::optional<std::string> const& program,
                                        std::optional<std::vector<std::string>> const& args);
    /// Writes bytes to the terminal; waits at most kTerminalInputTimeLimit for
    /// it to take them, holding none of the pool's locks meanwhile.
    Result<void> send_input(std::string const& terminal_id, std::string_view bytes);
    Result<void> resize(std::string const& terminal_id, std::uint16_t rows, std::uint16_t cols);
    std::optional<std::string> session_for_terminal(std::string const& terminal_id);
    std::optional<std::string> terminal_cwd(std::string const& terminal_id);
    std::vector<std::string> list_for_session(std::string const& session_id);
    /// The pid of a terminal's shell (its process group), if it is in the pool.
    std::optional<std::uint32_t> terminal_pid(std::string const& terminal_id);

    // ---- gates ----
    std::shared_ptr<SessionTerminalGate> gate_for_session(std::string const& session_id);
    /// The held gate lock of a creation, or "Terminal creation was rejected
    /// because session shutdown is in progress: {}".
    Result<HandoffMutex::Guard> begin_terminal_creation(std::string const& session_id);
    /// Raises the session's gate, waiting while a creation holds it.
    SessionTerminalShutdown begin_session_shutdown(std::string const& session_id);
    /// Whether the session's gate is raised.
    bool is_shutting_down(std::string const& session_id);
    /// Drops the session's gate once it is lowered and nobody holds it (a
    /// closed session's); a later creation or shutdown makes a fresh one.
    void forget_session_gate(std::string const& session_id);
    /// Records where a terminal works without opening one, for checks that
    /// only ask where the pool's terminals are (the clean-up's tests).
    void record_terminal_location(std::string const& terminal_id, std::string const& session_id,
                                  std::optional<std::string> const& cwd);
    /// Refuses while a terminal of the session, or one working in one of the
    /// repositories, is still in the pool.
    std::expected<void, std::string> reject_repository_writers(std::string const& session_id,
                                                               std::vector<std::string> const& repository_paths);

    // ---- closing ----
    /// Closes one terminal once its process group is proven gone; else keeps
    /// it for a retry and says so.
    Result<void> close_terminal(std::string const& terminal_id);
    /// Closes every id at once; one error naming every unresolved terminal.
    Result<void> close_terminal_ids(std::vector<std::string> const& ids);
    /// Closes every terminal of the session while this record raises its gate.
    Result<void> close_all_during_shutdown(SessionTerminalShutdown const& shutdown);
    /// Raises the session's gate, closes its terminals and lowers the gate.
    Result<void> close_all_for_session(std::string const& session_id);
    /// Closes the session's terminals and every terminal working in the
    /// checkout or below it.
    Result<void> close_all_for_session_and_worktree(std::string const& session_id,
                                                    std::filesystem::path const& checkout);
    /// Closes every terminal the pool knows (at exit).
    Result<void> close_all_terminals();

private:
    enum class ReaderWait { Reaped, TimedOut, Failed };
    struct ReaderOutcome {
        ReaderWait wait = ReaderWait::Reaped;
        std::string failure;
    };
    static ReaderOutcome wait_for_reader(PtyProcess& terminal, std::chrono::milliseconds limit);
    AppError retain_retryable_close(std::string const& terminal_id, PtyProcess terminal, std::string const& reason);

    TaskPool* pool_ = nullptr;
    std::shared_ptr<agents::ProcessRegistrar> ledger_;
    AsyncLocked<std::unordered_map<std::string, PtyProcess>> terminals_;
    AsyncLocked<std::map<std::string, std::vector<std::string>>> session_terminals_;
    PlainLocked<std::unordered_map<std::string, std::shared_ptr<SessionTerminalGate>>> session_gates_;
    AsyncLocked<std::unordered_map<std::string, std::string>> terminal_cwds_;
};

}  // namespace ravel
