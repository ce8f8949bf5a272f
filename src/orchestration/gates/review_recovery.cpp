/*
 * Closes a stale review reservation in steps that run from cheap checks to final writes: lookup,
 * age, a look at the session without the fence, then the fence and worktree guard, a second look,
 * the process proof, the snapshot's removal and last the database. An empty optional means nothing
 * was recovered; an error means that a check, the cleanup or a write failed. The reservation is
 * closed last, so a failure on the way leaves it to be found by another try.
 */
#include "orchestration/gates/review_recovery.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "orchestration/agent_session_registry.h"
#include "orchestration/rules/retry.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/unattested_usage.h"
#include "storage/database.h"
#include "worktree/worktree_roots.h"

namespace ravel::orchestration {

namespace {

// Whether anything still names the session: nothing (false), alive (true),
// or the failing check's text.
std::expected<bool, std::string> review_session_alive(AppState& state, std::string const& session_id) {
    // Either registry may be absent and then counts as naming nothing. A registry that gives an
    // error ends the check with that error, since an unanswered question must not pass for a dead
    // session.
    if (state.review_gate_sinks) {
        auto bound = state.review_gate_sinks->is_active(session_id);
        if (!bound) return std::unexpected(bound.error());
        if (*bound) return true;
    }
    if (state.orchestration_agent_sessions) {
        auto managed = state.orchestration_agent_sessions->is_orchestration_agent_session(session_id);
        if (!managed) return std::unexpected(managed.error());
        if (*managed) return true;
    }
    auto handles = state.process_handles.lock();
    return handles->contains(session_id);
}

}  // namespace

std::expected<std::optional<RecoveredStaleReviewExecution>, std::string>
recover_stale_review_reservation_for_retry_with_process_absence_proof(AppState& state,
                                                                      OrchestrationReviewGateInput const& input,
                                                                      GateProcessAbsenceProof const& proof,
                                                                      ReviewSnapshotCleanupOperation const& cleanup,
                                                                      OrchestrationClock const& clock) {
    using Outcome = std::optional<RecoveredStaleReviewExecution>;
    if (!state.db) return std::unexpected(std::string("Database error: database is unavailable"));
    Database& db = *state.db;
    // The key takes every input field but the timeout, so a retry with another timeout still names
    // the same reservation.
    ReviewKey const key{input.run_id,     input.step_id,    input.attempt,      input.gate_id,
                        input.source_sha, input.target_sha, input.target_branch};
    auto reserved = reserved_orchestration_review_execution(db, key);
    if (!reserved) return std::unexpected(reserved.error().message());
    if (!*reserved) return Outcome();
    OrchestrationReservedReviewExecution const review = **reserved;
    // With the clock at 100000 the cutoff is 70000: a reservation made at 70000 goes on, one made
    // at 70001 is left alone. The same cutoff goes into the closing write below.
    std::int64_t const cutoff = clock() - kStaleReviewAgeMs;
    if (review.created_at > cutoff) return Outcome();

    // This first look comes before the fence, so a review that is still running is left without
    // waiting for its run's lock.
    auto alive = review_session_alive(state, review.session_id);
    if (!alive) return std::unexpected(alive.error());
    if (*alive) return Outcome();

    // The run's fence is taken before the worktree guard, and both are held until the function
    // returns, over the proof, the snapshot's removal and the writes.
    auto lock = state.orchestration_effect_lifecycle_fence(review.run_id);
    if (!lock) return std::unexpected(fmt::format("Cannot acquire the stale private review effect fence: {}", lock.error()));
    FairRwLock::WriteGuard fence = FairRwLock::write_owned(*lock);
    auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
    if (!lifecycle) return std::unexpected(lifecycle.error());

    // The session may have come alive while this call waited for the two locks; only the answer
    // given under them allows the steps below.
    alive = review_session_alive(state, review.session_id);
    if (!alive) return std::unexpected(alive.error());
    if (*alive) return Outcome();

    std::expected<void, std::string> proven;
    // A proof that throws and one that answers no are treated alike: a warning is logged and the
    // reservation stays. Neither is an error for the caller, but neither permits the removal
    // below.
    try {
        proven = proof(review.session_id);
    } catch (std::exception const& e) {
        spdlog::warn("[orchestration] Refusing stale review recovery for session {} after PID proof task failure: {}",
                     review.session_id, e.what());
        return Outcome();
    }
    if (!proven) {
        spdlog::warn("[orchestration] Refusing stale review recovery for session {} without a positive shared PID "
                     "proof: {}",
                     review.session_id, proven.error());
        return Outcome();
    }
    // The snapshot goes while the row is still reserved. Were the row closed first, a failed
    // removal would leave a checkout that no reservation points to.
    if (auto removed = cleanup_recovered_review_snapshot_with(state, review.run_id, review.session_id, cleanup);
        !removed)
        return std::unexpected(fmt::format("Private review {} remains reserved because snapshot cleanup failed: {}",
                                           review.execution_id, removed.error()));
    std::string const reason = fmt::format(
        "private review reservation was recovered before retry after its backend owner and process were absent for "
        "at least {} seconds",
        kStaleReviewAgeMs / 1000);
    // Without a recorded dispatch there is no usage to account for, so only the reservation is
    // closed and the run gets no events.
    if (!review.dispatched_at) {
        auto failed = fail_reserved_review_and_settle_private_marker_exact(db, review.execution_id, review.session_id,
                                                                           cutoff, reason, clock);
        if (!failed) return std::unexpected(failed.error().message());
        // False means that the write closed nothing, so nothing is reported as recovered.
        if (!*failed) return Outcome();
        return Outcome(RecoveredStaleReviewExecution{review.execution_id, false, {}});
    }
    std::string const run_reason = unattested_provider_usage_error(
        fmt::format("{}; durable provider dispatch exists but complete terminal usage was never attested", reason));
    // The run is failed before the reservation is closed. If the process stops between the two
    // writes, the reservation still stands and leads back here; the other order could lose the
    // fact that usage went unattested.
    auto events = terminalize_v2_unattested_provider_usage(db, review.run_id, review.step_id, review.attempt,
                                                           run_reason, clock);
    if (!events)
        return std::unexpected(fmt::format("{}; additionally failed to durably fail the owning run: {}", run_reason,
                                           events.error().message()));
    auto failed = fail_reserved_review_and_settle_private_marker_exact(db, review.execution_id, review.session_id,
                                                                       cutoff, run_reason, clock);
    if (!failed)
        return std::unexpected(fmt::format("{}; additionally failed to close the stale review reservation: {}",
                                           run_reason, failed.error().message()));
    return Outcome(RecoveredStaleReviewExecution{review.execution_id, true, std::move(*events)});
}

}  // namespace ravel::orchestration
