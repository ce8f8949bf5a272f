// TerminalPool: the integrated terminals of the sessions, and the per-session
// shutdown gate a session close raises so that no terminal of the session
// opens while the close runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "runtime/handoff_mutex.h"
#include "runtime/locked.h"

namespace ravel {

/// The terminal gate of one session: held by a shutdown record while the
/// session's terminals are being closed.
struct SessionTerminalGate {
    HandoffMutex lock;
    std::atomic<bool> shutting_down{false};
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

/// The integrated terminals of every session (a managed state).
class TerminalPool {
public:
    /// The working directory of each open terminal, by terminal id.
    AsyncLocked<std::unordered_map<std::string, std::string>> terminal_cwds;
    /// The terminal ids of each session.
    AsyncLocked<std::unordered_map<std::string, std::vector<std::string>>> session_terminals;

    /// Refuses ("Cannot start supervised integration while a terminal can
    /// still write this repository: {}. Stop the terminal, wait for confirmed
    /// shutdown, and retry.") while a terminal of the session, or a terminal
    /// working in one of the non-blank scopes, is open. Stops nothing.
    Result<void, std::string> reject_repository_writers(std::string const& session_id,
                                                        std::vector<std::string> const& scopes);

    /// Raises the session's gate, waiting while another holder has it.
    SessionTerminalShutdown begin_session_shutdown(std::string const& session_id);
    /// Whether the session's gate is raised.
    bool is_shutting_down(std::string const& session_id);
    /// Closes every terminal of the session while its gate is raised by this
    /// record; "Terminal shutdown guard is not active for session: {}" (a
    /// terminal error) when the record's gate is not the raised one.
    Result<void> close_all_during_shutdown(SessionTerminalShutdown const& shutdown);
    /// Closes the session's terminals and every terminal working in the
    /// checkout or below it.
    Result<void> close_all_for_session_and_worktree(std::string const& session_id,
                                                    std::filesystem::path const& checkout);

private:
    std::shared_ptr<SessionTerminalGate> gate_for_session(std::string const& session_id);

    PlainLocked<std::unordered_map<std::string, std::shared_ptr<SessionTerminalGate>>> session_gates_;
};

/// True when the terminal's directory and the repository path are equal or
/// one contains the other (as passed or resolved), or both belong to one git
/// repository.
bool terminal_path_overlaps_repository(std::filesystem::path const& terminal_cwd,
                                       std::filesystem::path const& repository);

}  // namespace ravel
