// The ways an agent process is ended: a handle's shutdown isolated on a task
// of its own, the abort-safe teardown of a process still published in the
// application state (proven gone before it is forgotten, never removing a
// replacement), the parking of a handle for a later exact teardown, and the
// test by which a strict close accepts an earlier strict close.
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "runtime/own_task.h"

namespace ravel {
class AppState;
class TaskPool;
struct PersistedSession;
struct SessionInfo;
namespace agents {
class AgentProcessHandle;
}
}  // namespace ravel

namespace ravel::session {

/// Proves that no process of the session is left; the failure is its text.
using AbsenceProof = std::function<std::expected<void, std::string>(std::string const& session_id)>;

/// The ownership ledger's proof that no process recorded for the session is
/// alive (blocking; run it on the pool).
std::expected<void, std::string> prove_session_process_absent(std::string const& session_id);

/// A handle shutdown running on a task of its own.
struct PendingHandleShutdown {
    std::string session_id;
    OwnTaskFuture<void> done;
};
/// Starts the handle's shutdown on a task of its own, which drops the handle.
PendingHandleShutdown start_handle_shutdown(TaskPool& pool, std::string session_id,
                                            std::unique_ptr<agents::AgentProcessHandle> handle);
/// Waits for a started shutdown, with shutdown_handle_isolated's failure.
std::expected<void, std::string> finish_handle_shutdown(PendingHandleShutdown& pending);

/// Runs the handle's shutdown on a task of its own and drops the handle there.
/// A fault inside it becomes "Agent teardown task for session {} did not
/// complete cleanly: {}" (also logged); the handle is gone either way.
std::expected<void, std::string> shutdown_handle_isolated(TaskPool& pool, std::string const& session_id,
                                                          std::unique_ptr<agents::AgentProcessHandle> handle);

/// Tears the session's published process down on a task of its own while it
/// stays published, proves its absence on the pool, and only then removes it,
/// provided its process registry generation is unchanged. Succeeds at once
/// when nothing is published. Every failure leaves the handle published.
std::expected<void, std::string> shutdown_published_process_with_absence_proof(TaskPool& pool, AppState& state,
                                                                               std::string const& session_id,
                                                                               AbsenceProof const& proof);
/// The same with prove_session_process_absent; the rollback of a failed start
/// uses it for a process it had published.
std::expected<void, std::string> shutdown_published_process_and_prove_absent(TaskPool& pool, AppState& state,
                                                                             std::string const& session_id);

/// Parks the handle in the recovery-process map under a new recovery
/// authority (a random UUID) and returns it. Shuts nothing down.
std::string stage_process_for_exact_teardown(AppState& state, std::string const& session_id,
                                             std::unique_ptr<agents::AgentProcessHandle> handle);

/// Whether an earlier strict close is proven: the live record closed and
/// isolated with a checkout and branch, no handle published, the checkout
/// gone from disk and from git's list, and the stored row closed (with a
/// close time) for the same project, agent, checkout and branch.
bool strict_close_absence_is_satisfied(SessionInfo const& live, std::optional<PersistedSession> const& stored,
                                       bool handle_published, bool checkout_exists, bool checkout_listed);

}  // namespace ravel::session
