/*
 * Takes an orchestration-managed session from its reservation to publication, and undoes the start
 * when that fails. The reservation is made first, then claimed and checked against the frozen
 * runtime, and at last the session is marked connected in the database, in the live record and in
 * the managed state. A failure before publication stops the process first and then rolls back the
 * project context, the session start, the worktree and the reservation, in that order. A cancelled
 * run is closed through the registry instead, because its session was already published.
 */
#include "session/managed_spawn_publication.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "session/agent_teardown.h"
#include "session/start_rollback.h"
#include "storage/session_store.h"

namespace ravel::session {

std::expected<ManagedReservation, std::string> reserve_managed_spawn_identity(AppState& state,
                                                                              std::string const& session_id,
                                                                              CreateSessionRequest const& request) {
    // Checked before the registry is asked, so a refused purpose leaves no reservation behind. The
    // request must carry an orchestration owner, which is dereferenced below.
    auto purpose = orchestration_releasable_session_purpose(request.orchestration_purpose);
    if (!purpose) return std::unexpected(std::move(purpose.error()));
    auto* registry = managed_spawn_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    auto reserved =
        registry->reserve_managed_orchestration_session_inner(state, *request.orchestration_owner, session_id, *purpose);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    return std::move(*reserved);
}

std::expected<OrchestrationAgentSessionSpawnClaim, std::string> claim_managed_spawn(
    AppState& state, std::string const& session_id, CreateSessionRequest const& request,
    EffectiveRuntime const& runtime) {
    auto* registry = managed_spawn_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    auto claimed = registry->claim_for_spawn(session_id, *request.orchestration_owner);
    if (!claimed) return std::unexpected(std::move(claimed.error()));
    // The outer result reports an error of the registry; an empty inner value means that no
    // reservation was left to claim.
    if (!*claimed) return std::unexpected(std::string("Orchestration spawn reservation disappeared before the claim"));
    OrchestrationAgentSessionSpawnClaim claim = std::move(**claimed);
    auto frozen = registry->load_frozen_spawn_session_runtime(state, claim);
    if (!frozen) return std::unexpected(std::move(frozen.error()));
    // The request and the runtime about to be used must match what was frozen for this claim;
    // otherwise the caller gets no claim to spawn with.
    if (auto valid = validate_frozen_agent_spawn(**frozen, frozen_spawn_request(request, runtime)); !valid)
        return std::unexpected(std::move(valid.error()));
    return claim;
}

std::expected<void, std::string> settle_failed_prepublication_spawn(AppState& state, std::string const& session_id,
                                                                    ManagedReservation const& reservation) {
    // The registry settles by this token, so without one the call fails rather than report a
    // settlement that did not happen.
    if (!reservation) return std::unexpected(std::string(kLostManagedReservationToken));
    auto* registry = managed_spawn_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    return registry->settle_failed_prepublication_spawn_for_spawn_inner(state, session_id, reservation);
}

std::expected<bool, std::string> rollback_failed_managed_prepublication_spawn(
    AppState& state, ManagedSpawnUndo const& undo, std::optional<worktree::WorktreeLifecycleGuard> guard,
    ProjectContextSpawnRollback const& rollback_project_context) {
    if (rollback_project_context) rollback_project_context(state, undo.session_id, undo.lease_acquired);
    // The result is only kept for now, so the worktree cleanup below runs even when this rollback
    // fails.
    auto provisional =
        rollback_provisional_session_start(state, undo.session_id, undo.recovery_source_id, undo.retired_source);
    bool const removed = cleanup_failed_session_worktree(std::move(guard), state, undo.project_path, undo.worktree_path);
    // Returns before the settlement: the reservation stays unsettled while the provisional start
    // has not been undone.
    if (!provisional) return std::unexpected(std::move(provisional.error()));
    if (auto settled = settle_failed_prepublication_spawn(state, undo.session_id, undo.reservation); !settled)
        return std::unexpected(std::move(settled.error()));
    return removed;
}

std::string settle_failed_managed_reservation_after_cleanup(AppState& state, std::string const& session_id,
                                                            std::string message,
                                                            ManagedReservation const& reservation) {
    // With no reservation there is nothing to settle, and the first error goes back unchanged. A
    // failed settlement is appended to it, so the cause stays readable.
    if (!reservation) return message;
    auto settled = settle_failed_prepublication_spawn(state, session_id, reservation);
    if (settled) return message;
    return fmt::format("{}; additionally failed to settle the managed spawn reservation: {}", message,
                       settled.error());
}

std::expected<void, std::string> connect_and_publish_managed_session(
    TaskPool& pool, AppState& state, ManagedSpawnUndo const& undo, OrchestrationAgentSessionSpawnClaim& claim,
    std::optional<worktree::WorktreeLifecycleGuard>& guard, ProjectContextSpawnRollback const& rollback_project_context,
    std::optional<std::string> const& publication_refusal) {
    std::string const& id = undo.session_id;
    std::shared_ptr<OrchestrationAgentSessionState> managed = claim.state();
    // A refusal known beforehand skips publication altogether: nothing is stored as connected, and
    // control goes straight to the unwinding below.
    std::optional<std::string> failure = publication_refusal;
    bool cancelled = false;
    if (!failure && managed) {
        // Held across the database write, the live record and mark_published(), so whoever takes
        // this lock sees the session either before or after these steps, not between them.
        auto own_lock = managed->lock().lock();
        // The row goes first, so a failed write leaves the live record untouched. If the live
        // record then turns out to be missing, the row already says "connected" and the failure
        // path has to deal with it.
        if (auto stored = update_session_status(*state.db, id, "connected"); !stored) {
            failure = fmt::format("Failed to durably connect managed session: {}", stored.error().message());
        } else {
            auto sessions = state.sessions.lock();
            auto it = sessions->find(id);
            if (it == sessions->end()) {
                failure = fmt::format("Managed session {} disappeared before publication", id);
            } else {
                it->second.status = SessionStatus::Connected;
                managed->mark_published();
                claim.disarm();
                // Read under the same lock right after publication, but acted on further down,
                // once the locks are released and the process can be stopped.
                cancelled = managed->cancelled();
            }
        }
    } else if (!failure) {
        failure = std::string(kLostManagedReservationToken);
    }

    if (failure) {
        // Has to succeed before any rollback, since a process that may still be running could be
        // using the worktree that the rollback cleans up.
        auto stopped = shutdown_published_process_and_prove_absent(pool, state, id);
        if (!stopped) {
            // The process may still be alive, so no rollback is tried: the worktree and the
            // reservation stay as they are, and the error carries both causes.
            claim.disarm();
            return std::unexpected(fmt::format("{}; additionally failed to stop the unpublished managed process: {}",
                                               *failure, stopped.error()));
        }
        if (!undo.reservation) {
            claim.disarm();
            return std::unexpected(std::string(kLostManagedReservationToken));
        }
        std::optional<worktree::WorktreeLifecycleGuard> handed = std::move(guard);
        // Moving from an optional leaves it engaged with a moved-from value; the reset makes the
        // caller's guard plainly empty.
        guard.reset();
        auto unwound = rollback_failed_managed_prepublication_spawn(state, undo, std::move(handed),
                                                                    rollback_project_context);
        if (!unwound) {
            // Of the ways out after a failure, only a complete rollback leaves the claim armed;
            // this one disarms it like the two above.
            claim.disarm();
            return std::unexpected(
                fmt::format("{}; additionally failed to roll back the managed spawn: {}", *failure, unwound.error()));
        }
        return std::unexpected(std::move(*failure));
    }

    // The claim was disarmed at publication, yet it is still passed on to identify the spawn that
    // the registry closes and settles.
    if (cancelled) {
        if (auto stopped = shutdown_published_process_and_prove_absent(pool, state, id); !stopped)
            return std::unexpected(std::move(stopped.error()));
        auto* registry = managed_spawn_registry(state);
        if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
        if (auto closed = registry->close_and_settle_cancelled_spawn_for_spawn_inner(state, id, claim); !closed)
            return std::unexpected(std::move(closed.error()));
        // An error even though the cleanup succeeded, so the caller does not take the cancelled
        // session for a started one.
        return std::unexpected(std::string("Orchestration run was cancelled before the session could be published"));
    }
    return {};
}

}  // namespace ravel::session
