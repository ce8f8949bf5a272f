// Agent processes parked under a recovery authority (a random UUID) in the
// application state until a teardown has proven them gone or a session start
// adopts them again: the lease through which a parked handle is borrowed,
// the proven teardown of one parked process and the retry of a session's.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace ravel {
class AppState;
class TaskPool;
namespace agents {
class AgentProcessHandle;
}
}  // namespace ravel

namespace ravel::session {

/// A parked process taken out of the recovery-process map. Dropping a lease
/// that still holds its handle puts the handle back under its authority
/// (replacing whatever another party put there meanwhile).
class RecoveryProcessLease {
public:
    RecoveryProcessLease(RecoveryProcessLease&& other) noexcept;
    RecoveryProcessLease& operator=(RecoveryProcessLease&&) = delete;
    RecoveryProcessLease(RecoveryProcessLease const&) = delete;
    RecoveryProcessLease& operator=(RecoveryProcessLease const&) = delete;
    ~RecoveryProcessLease();

    std::string const& authority() const { return authority_; }
    std::string const& session_id() const { return session_id_; }
    /// The borrowed handle, or "Recovery process lease is no longer populated".
    std::expected<agents::AgentProcessHandle*, std::string> process();
    /// Takes the handle for good; the authority is then gone from the map.
    std::expected<std::unique_ptr<agents::AgentProcessHandle>, std::string> into_process() &&;

private:
    friend std::expected<RecoveryProcessLease, std::string> checkout_recovery_process(AppState& state,
                                                                                      std::string const& authority);
    RecoveryProcessLease(std::string authority, std::string session_id, AppState& state,
                         std::unique_ptr<agents::AgentProcessHandle> handle);
    std::string authority_;
    std::string session_id_;
    AppState* state_;
    std::unique_ptr<agents::AgentProcessHandle> handle_;
};

/// Takes the parked process of the authority out of the map, or "Process
/// recovery authority {} is unavailable".
std::expected<RecoveryProcessLease, std::string> checkout_recovery_process(AppState& state,
                                                                           std::string const& authority);

/// Whether any process of the session is parked.
bool has_recovery_process_for_session(AppState& state, std::string const& session_id);

/// Tears the parked process down on a task of its own while it stays parked,
/// proves the session's absence on the pool, then removes the entry if it is
/// still the same (session and process registry generation). True when it
/// removed the entry, false when the authority had already gone.
std::expected<bool, std::string> shutdown_recovery_process_and_prove_absent(TaskPool& pool, AppState& state,
                                                                            std::string const& authority);

/// The proven teardown of every process parked for the session, one after
/// another; the first failure ends the retry.
std::expected<void, std::string> retry_recovery_processes_for_session(TaskPool& pool, AppState& state,
                                                                      std::string const& session_id);

}  // namespace ravel::session
