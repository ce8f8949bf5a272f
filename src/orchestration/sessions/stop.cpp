/*
 * Stops orchestration-managed sessions, either one by id or the entries a run has in the live
 * registry. A single stop reads the registry and the review context, takes its locks in a fixed
 * order, reads both again, proves the process absent and then settles the durable record; private
 * reviews settle along a path of their own. Cancelling a run marks its entries cancelled first,
 * then stops them in turn and asks for proof that each one closed durably. Failures travel as
 * error text in std::expected, while false from a single stop means that it found no published
 * session to close.
 */
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "approval/private_review_context.h"
#include "core/text.h"
#include "orchestration/rules/retry.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/gates/review_snapshots.h"
#include "orchestration/store/managed_sessions.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/unattested_usage.h"
#include "runtime/task_pool.h"
#include "session/runtime_state.h"
#include "session/agent_teardown.h"
#include "session/lock_ranks.h"
#include "session/session_lifecycle.h"
#include "storage/orchestration_managed_marker.h"
#include "storage/session_store.h"
#include "worktree/worktree_roots.h"

namespace ravel::orchestration_sessions {

namespace {

using std::chrono::steady_clock;
inline constexpr auto kSettleLimit = std::chrono::seconds(5);

// A null source reads as "no review context" rather than as an error, so the caller then follows
// the ordinary stop path.
std::expected<std::optional<PrivateReviewContext>, std::string> review_context(PrivateReviewContextSource* source,
                                                                               std::string const& id) {
    if (!source) return std::nullopt;
    return source->cleanup_context(id);
}

// The stop's locks, released in reverse order of taking: the effect fence,
// then the teardown lock, then the worktree lifecycle guard.
struct StopLocks {
    // Each rank scope is declared and filled before the lock it covers, and ends only after that
    // lock is released.
    std::optional<session::LockRankScope> worktree_rank;
    std::optional<worktree::WorktreeLifecycleGuard> worktree;
    std::optional<session::LockRankScope> teardown_rank;
    HandoffMutex::Guard teardown;
    // Shares ownership of a teardown mutex that came from a review context. Members are destroyed
    // bottom-up, which would drop this pointer before the teardown guard, so the destructor body
    // empties the guard first.
    std::shared_ptr<HandoffMutex> teardown_keep;
    std::optional<session::LockRankScope> fence_rank;
    FairRwLock::WriteGuard fence;
    // Also runs on early error returns, when only some of the locks were taken; optionals that
    // were never filled reset without effect.
    ~StopLocks() {
        fence = {};
        fence_rank.reset();
        teardown = {};
        teardown_rank.reset();
        worktree.reset();
        worktree_rank.reset();
    }
};

// Expects the caller to hold the stop's locks and to have proved the process absent. The durable
// outcome is written before the capability and the registry entry are given up, so an error in an
// earlier step returns with both still untouched by this function.
std::expected<bool, std::string> settle_private_review(AppState& state, PrivateReviewContextSource& source,
                                                       std::string const& id, PrivateReviewContext const& review,
                                                       std::optional<LiveTeardownContext> const& live) {
    // Snapshot and runtime cleanup come before the live check, so they happen even when the
    // cancellation authority turns out to be lost.
    TRY(orchestration::cleanup_review_snapshot(
        orchestration::ReviewSnapshotCleanup{review.repository, review.snapshot_root, review.scope.source_commit}));
    clear_managed_session_runtime(state, id);
    if (!live) return std::unexpected(fmt::format("Private review session {} lost its exact managed cancellation authority", id));
    Handle const& handle = live->handle;
    if (handle->purpose() != Purpose::PrivateReview)
        return std::unexpected(fmt::format("Session {} review event capability is bound to a different managed purpose", id));
    Owner const& owner = handle->owner();
    auto reserved = orchestration::reserved_orchestration_review_execution_for_session(*state.db, id);
    if (!reserved)
        return std::unexpected(fmt::format("Failed to inspect cancelled private review {}: {}", id, reserved.error().message()));
    // A reserved execution must name the same run, step and attempt as the live handle. If the
    // handle is for attempt 2 and the execution for attempt 1, the stop ends here and terminalizes
    // neither.
    if (*reserved) {
        auto const& execution = **reserved;
        if (execution.run_id != owner.run_id || execution.step_id != owner.step_id || execution.attempt != owner.attempt)
            return std::unexpected(
                fmt::format("Private review session {} is bound to a different durable execution owner", id));
        // Once a dispatch is recorded, the provider may have consumed usage that no final figures
        // cover. The run is therefore terminalized with that diagnostic before the cancellation is
        // reconciled; an execution that was never dispatched skips this.
        if (execution.dispatched_at) {
            std::string const diagnostic = orchestration::unattested_provider_usage_error(fmt::format(
                "cancelled private review execution {} had durable provider dispatch without complete terminal usage",
                execution.execution_id));
            auto terminalized = orchestration::terminalize_v2_unattested_provider_usage(
                *state.db, owner.run_id, owner.step_id, owner.attempt, diagnostic);
            if (!terminalized)
                return std::unexpected(fmt::format("Private review {} has unattested provider usage which could not terminalize run {}: {}",
                                                   execution.execution_id, owner.run_id, terminalized.error().message()));
        }
    }
    auto settlement = orchestration::reconcile_private_review_cancellation_exact(
        *state.db, id, owner.run_id, owner.step_id, owner.attempt,
        "Private review was cancelled before its backend owner could persist a terminal result");
    if (!settlement)
        return std::unexpected(fmt::format("Failed to reconcile cancelled private review {}: {}", id, settlement.error().message()));
    // False means there was no durable execution to reconcile. For a published session that is an
    // error; an unpublished one has its reservation marker released instead, matched on owner and
    // purpose.
    if (!*settlement) {
        if (live->published)
            return std::unexpected(fmt::format("Published private review session {} has no durable review execution", id));
        auto released = orchestration::release_unmaterialized_orchestration_managed_session_exact(
            *state.db, id, owner.run_id, owner.step_id, owner.attempt, managed_session_purpose_text(Purpose::PrivateReview));
        if (!released) return std::unexpected(released.error().message());
        if (!*released)
            return std::unexpected(
                fmt::format("Private review session {} could not release its exact pre-authorization marker", id));
    }
    // False means the capability no longer matches this review; the registry entry is then left in
    // place and the stop reports an error.
    bool const released = TRY(source.release_exact(id, review.capability));
    if (!released)
        return std::unexpected(fmt::format("Private review session {} lost its exact event cancellation capability", id));
    // Passing the handle ties the retirement to this generation of the session and not merely to
    // its id.
    if (LiveOrchestrationAgentSessionRegistry* registry = live_registry(state)) registry->retire_if_same(id, handle);
    return true;
}

}  // namespace

// Returns true once a published session or a private review has been closed and settled. False
// covers two cases: nothing is known under this id, or only an unpublished reservation exists,
// which the caller has to settle.
std::expected<bool, std::string> stop_published_process_inner(TaskPool& pool, AppState& state,
                                                              PrivateReviewContextSource* reviews,
                                                              std::string_view session_id) {
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    std::string const id = TRY(normalized_session_id(session_id));

    // This first read only decides which locks to take, since a review's run id is needed to find
    // its fence. Both values may change while the locks are being waited for.
    std::optional<LiveTeardownContext> live = TRY(registry->live_teardown_context(id));
    std::optional<PrivateReviewContext> review = TRY(review_context(reviews, id));
    std::shared_ptr<FairRwLock> fence;
    if (review) {
        if (!live)
            return std::unexpected(fmt::format("Private review session {} lost its exact managed cancellation authority", id));
        if (live->handle->purpose() != Purpose::PrivateReview)
            return std::unexpected(
                fmt::format("Session {} review event capability is bound to a different managed purpose", id));
        // Looked up before any lock is taken, so a failed lookup has nothing to release.
        auto found = state.orchestration_effect_lifecycle_fence(live->handle->owner().run_id);
        if (!found) return std::unexpected(std::move(found.error()));
        fence = std::move(*found);
    }

    // One order for both kinds of stop: the worktree lifecycle guard, the
    // teardown lock, then (private reviews only) the run's effect fence, so
    // an ordinary stop and a private review's stop of one run never wait on
    // each other.
    StopLocks locks;
    {
        locks.worktree_rank.emplace(session::LockRank::WorktreeLifecycle);
        auto guard = worktree::acquire_worktree_lifecycle_guard(state);
        if (!guard) return std::unexpected(std::move(guard.error()));
        locks.worktree.emplace(std::move(*guard));
    }
    // A review's own teardown lock is preferred; without one, the live handle's lock serves, as it
    // does for an ordinary stop. With neither, only the worktree guard is held.
    std::shared_ptr<HandoffMutex> teardown_lock;
    if (review && review->teardown_lock) teardown_lock = review->teardown_lock;
    if (teardown_lock) {
        locks.teardown_rank.emplace(session::LockRank::ManagedSessionTeardown);
        locks.teardown = teardown_lock->lock();
        locks.teardown_keep = teardown_lock;
    } else if (live) {
        locks.teardown_rank.emplace(session::LockRank::ManagedSessionTeardown);
        locks.teardown = live->handle->lock().lock();
    }
    // This is the write side of the fence. Tool calls allowed by the permission evaluator hold the
    // read side in their lease, so the stop waits for them to finish.
    if (fence) {
        locks.fence_rank.emplace(session::LockRank::OrchestrationEffectFence);
        locks.fence = FairRwLock::write_owned(fence);
    }

    // Only what is read under the locks counts from here on.
    review = TRY(review_context(reviews, id));
    live = TRY(registry->live_teardown_context(id));
    bool const published_process = state.process_handles.lock()->contains(id);
    if (published_process) {
        TRY(session::shutdown_published_process_with_absence_proof(pool, state, id, session::prove_session_process_absent));
    } else {
        // A missing process handle does not show that the process is gone. As long as a review or
        // a live entry remains, absence has to be proved before anything is settled.
        if (!review && !live) return false;
        // Blocking: the stop already runs on a pool task of its own.
        TRY(session::prove_session_process_absent(id));
    }
    if (review) return settle_private_review(state, *reviews, id, *review, live);
    if (published_process) {
        // The process is already down at this point, but without a live handle there is no owner
        // to settle the record against.
        if (!live) return std::unexpected(fmt::format("Session {} lost its exact managed close authority", id));
        TRY(close_and_settle_owned_session_record(state, id, live->handle));
        return true;
    }
    // live is set here, because the case with neither review nor live entry returned above. A
    // session marked published still needs its record closed even though no process handle was
    // found.
    if (live->published) {
        TRY(close_and_settle_owned_session_record(state, id, live->handle));
        return true;
    }
    return false;
}

// Tells whether a cancelled spawn left nothing open. With a marker, the answer is whether this
// exact generation is settled; false means "not yet proved closed" and an error means the state
// could not be judged.
std::expected<bool, std::string> exact_cancelled_spawn_generation_is_durably_closed(AppState& state,
                                                                                   PrivateReviewContextSource* reviews,
                                                                                   std::string const& session_id,
                                                                                   Handle const& handle) {
    auto marker = get_orchestration_managed_session_marker(*state.db, session_id);
    if (!marker) return std::unexpected(std::move(marker.error()));
    if (*marker) return exact_spawn_generation_is_settled(state, session_id, handle);
    // A private review may legitimately have no marker, since settling an unpublished one releases
    // it. Closure is then shown by the review context and the registry entry both being gone; with
    // no registry, nothing can hold the session.
    if (handle->purpose() == Purpose::PrivateReview) {
        if (TRY(review_context(reviews, session_id))) return false;
        LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
        return !registry || !registry->holds_session(session_id);
    }
    return std::unexpected(fmt::format("Session {} claimed spawn has no durable orchestration reservation", session_id));
}

// Returns the number of entries found for the run, which is 0 when it has none. Per-session
// failures are mostly gathered and reported together, so one stuck session does not keep the
// following ones from being stopped.
std::expected<std::size_t, std::string> cancel_orchestration_agent_sessions_for_run(TaskPool& pool, AppState& state,
                                                                                   PrivateReviewContextSource* reviews,
                                                                                   std::string_view run_id,
                                                                                   std::chrono::milliseconds settle_limit) {
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    auto const entries = TRY(registry->entries_for_run(run_id));
    // Marks the whole run before the first stop, because stopping can block for a while and spawns
    // still in progress should see the cancellation meanwhile.
    for (auto const& [id, handle] : entries) handle->mark_cancelled();

    std::vector<std::string> failures;
    auto record = [&](std::string const& id, std::string const& text) { failures.push_back(fmt::format("{}: {}", id, text)); };
    // The deadline is computed anew at each call, so the waits add up: with a limit of 2 s and
    // three sessions that never settle, up to 6 s go by here.
    auto settled_within_limit = [&](Handle const& handle) {
        return handle->wait_for_settlement(steady_clock::now() + settle_limit);
    };
    // A settled handle alone is not enough; the durable side must agree. An error and a plain "no"
    // are both recorded as failures, the latter with the caller's text.
    auto prove_closed = [&](std::string const& id, Handle const& handle, std::string_view negative) {
        auto closed = exact_cancelled_spawn_generation_is_durably_closed(state, reviews, id, handle);
        if (!closed)
            record(id, closed.error());
        else if (!*closed)
            record(id, std::string(negative));
    };
    for (auto const& [id, handle] : entries) {
        auto stopped = stop_published_process_inner(pool, state, reviews, id);
        if (!stopped) {
            record(id, stopped.error());
        } else if (*stopped) {
            if (!settled_within_limit(handle))
                record(id, "published session did not durably settle after cancellation");
            else
                prove_closed(id, handle, "published session retired runtime ownership without settling its exact durable marker");
        } else if (handle->settled()) {
            prove_closed(id, handle, "settled cancellation lost its exact durable close proof");
        } else if (handle->purpose() == Purpose::PrivateReview) {
            if (!settled_within_limit(handle))
                record(id, "private review cancellation replay did not settle");
            else
                prove_closed(id, handle, "private review cancellation replay lost its exact durable settlement proof");
        } else {
            // Holding the claim means no creator is active, so this code may settle the
            // reservation itself. The claim stays in scope until that is done.
            auto claim = session::claim_session_lifecycle(state, id);
            if (!claim) {
                // Its creator is still spawning it; the spawn sees the
                // cancellation and rolls back.
                if (!settled_within_limit(handle)) {
                    record(id, "pre-claim spawn rollback did not settle after cancellation");
                    continue;
                }
                auto settled = exact_spawn_generation_is_settled(state, id, handle);
                if (!settled)
                    record(id, settled.error());
                else if (!*settled)
                    record(id, "pre-claim rollback retired runtime ownership without settling its exact durable marker");
                continue;
            }
            // Looks in memory first and asks the database only when neither map knows the session.
            bool materialized = state.sessions.lock()->contains(id) || state.process_handles.lock()->contains(id);
            if (!materialized) {
                auto row = get_session_workspace_info(*state.db, id);
                if (!row) return std::unexpected(row.error().message());
                materialized = row->has_value();
            }
            // A bare reservation may be settled here, but one with a session, process or stored
            // row is more than that, so it is reported and left as it is.
            if (materialized) {
                record(id, "cancelled unclaimed reservation has materialized session state without an active creator");
                continue;
            }
            if (auto settled = settle_exact_spawn_generation(state, id, handle); !settled) record(id, settled.error());
        }
    }
    if (!failures.empty())
        return std::unexpected(
            fmt::format("One or more orchestration agent sessions failed to settle: {}", join(failures, "; ")));
    return entries.size();
}

}  // namespace ravel::orchestration_sessions
