// The orchestration-managed pieces of a session start: the reservation of
// the session for its owning step attempt, the claim for exactly one spawn
// with the frozen runtime checked again, the publication of the spawned
// session to its owner, and the unwinding of a managed spawn that failed (or
// whose run was cancelled) before publication.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "orchestration/managed_session_spawn.h"
#include "session/create_session_request.h"
#include "session/start_admission.h"
#include "storage/recovery_ownership.h"
#include "worktree/worktree_roots.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::session {

/// The reply of a managed start that no longer holds its reservation.
inline constexpr std::string_view kLostManagedReservationToken =
    "Managed orchestration spawn lost its exact reservation token";

/// The exact reservation token of a managed start.
using ManagedReservation = std::shared_ptr<OrchestrationAgentSessionState>;

/// What the unwinding of a managed start undoes.
struct ManagedSpawnUndo {
    std::string session_id;
    std::string project_path;
    std::optional<std::string> worktree_path;
    std::optional<std::string> recovery_source_id;
    std::optional<RetiredRecoverySource> retired_source;
    bool lease_acquired = false;  ///< this start took the project-context workspace lease
    ManagedReservation reservation;
};

/// Undoes the project-context wiring of a start that failed before it was
/// published; provided by the project-context session wiring.
using ProjectContextSpawnRollback = std::function<void(AppState&, std::string const& session_id, bool lease_acquired)>;

/// Reserves the session id for its owner and purpose (the purpose rules of
/// orchestration_releasable_session_purpose first).
std::expected<ManagedReservation, std::string> reserve_managed_spawn_identity(AppState& state,
                                                                              std::string const& session_id,
                                                                              CreateSessionRequest const& request);

/// Claims the reservation for the spawn and checks the claim's frozen
/// runtime against the request once more.
std::expected<OrchestrationAgentSessionSpawnClaim, std::string> claim_managed_spawn(
    AppState& state, std::string const& session_id, CreateSessionRequest const& request,
    EffectiveRuntime const& runtime);

/// Unwinds a managed spawn before publication: the project-context wiring,
/// the provisional session, the checkout (with the guard handed over), then,
/// when the provisional rollback succeeded, the reservation's settlement.
/// True when the failed start's checkout is proven absent; an error when the
/// provisional rollback or the settlement failed (the reservation then stays
/// for orchestration recovery).
std::expected<bool, std::string> rollback_failed_managed_prepublication_spawn(
    AppState& state, ManagedSpawnUndo const& undo, std::optional<worktree::WorktreeLifecycleGuard> guard,
    ProjectContextSpawnRollback const& rollback_project_context);

/// The reply of a managed start whose own clean-up already ran: the message
/// unchanged (no reservation, or a settlement that succeeded), else with
/// "; additionally failed to settle the managed spawn reservation: {}".
std::string settle_failed_managed_reservation_after_cleanup(AppState& state, std::string const& session_id,
                                                            std::string message,
                                                            ManagedReservation const& reservation);

/// Settles the reservation as a failed prepublication spawn.
std::expected<void, std::string> settle_failed_prepublication_spawn(AppState& state, std::string const& session_id,
                                                                    ManagedReservation const& reservation);

/// Publishes a spawned managed session: under its own lock the row becomes
/// "connected", then the live record, and the claim is marked published. A
/// failure stops the process with a proof and unwinds the start; a run
/// cancelled meanwhile stops the process and settles the cancelled spawn.
/// Nothing on success, else the start's reply. guard is consumed by an
/// unwinding that removes the checkout.
std::expected<void, std::string> connect_and_publish_managed_session(
    TaskPool& pool, AppState& state, ManagedSpawnUndo const& undo, OrchestrationAgentSessionSpawnClaim& claim,
    std::optional<worktree::WorktreeLifecycleGuard>& guard, ProjectContextSpawnRollback const& rollback_project_context,
    std::optional<std::string> const& publication_refusal);

}  // namespace ravel::session
