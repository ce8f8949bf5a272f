/*
 * Runs one review gate from input checks to a stored answer. It first settles an interrupted
 * earlier try, then binds a fresh session, reserves and claims it, and has the execution
 * authorized before the reviewer is dispatched. Afterwards the order is fixed: teardown, storing
 * the outcome, proving it terminal, settling ownership, and releasing the event binding last. The
 * lease and the spawn claim carry ownership through these steps; where a step leaves something
 * unresolved, they are mostly disarmed so that the records stay for recovery. Error texts are
 * chained with the first cause in front.
 */
#include "orchestration/gates/review_gate_execution.h"

#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/random.h"
#include "core/text.h"
#include "orchestration/agent_session_registry.h"
#include "orchestration/commands/managed_session_absence.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/gates/frozen_review.h"
#include "orchestration/gates/private_reviewer.h"
#include "orchestration/gates/review_gate_events.h"
#include "orchestration/gates/review_recovery.h"
#include "orchestration/gates/review_snapshots.h"
#include "orchestration/rules/retry.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/unattested_usage.h"
#include "orchestration/workspace_confinement.h"
#include "platform/shell.h"
#include "shell/command_registry.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

using Outcome = std::expected<OrchestrationReviewGateResult, std::string>;
using Owner = OrchestrationAgentSessionOwner;
constexpr auto kPrivateReview = OrchestrationManagedSessionPurpose::PrivateReview;

// What the setup made before the review execution is authorized.
struct PrivateReviewSetup {
    ReviewSnapshotCleanup snapshot;
    // While armed, dropping the setup also removes the event binding, so a path that must keep the
    // binding for recovery has to disarm this before it returns.
    ReviewGateEventLease lease;
    OrchestrationAgentSessionSpawnClaim claim;
};

// Claims the one spawn of the reserved review session; a refusal rolls the
// snapshot, the reservation and the binding back, or says what it had to keep.
std::expected<PrivateReviewSetup, std::string> claim_private_review_after_reservation(
    AppState& state, PrivateReviewerService& reviewer, std::string const& session_id, Owner const& owner,
    ReviewSnapshotCleanup snapshot, ReviewGateEventLease lease) {
    auto claimed = state.orchestration_agent_sessions->claim_for_spawn(session_id, owner);
    if (claimed && *claimed) return PrivateReviewSetup{std::move(snapshot), std::move(lease), std::move(**claimed)};
    std::string const base = claimed ? std::string("Private review ownership reservation disappeared") : claimed.error();
    // Disarmed before any rollback, so that returning early leaves the binding in place. It is
    // removed explicitly further down, and only once both the snapshot and the reservation are
    // gone.
    lease.disarm();
    auto cleaned = cleanup_review_snapshot(snapshot);
    auto released = reviewer.release_reservation(state, session_id, owner);
    if (cleaned && released && *released) {
        // The application state holds the registry through its base type, which lacks the exact
        // release. A failed cast counts as false and is reported like a changed binding.
        auto sinks = std::dynamic_pointer_cast<ReviewGateEventRegistry>(state.review_gate_sinks);
        auto removed = sinks ? sinks->release_exact(lease.session_id(), lease.lease_id())
                             : std::expected<bool, std::string>(false);
        if (!removed)
            return std::unexpected(
                fmt::format("{}; additionally failed to release the exact private review event capability: {}", base,
                            removed.error()));
        if (!*removed)
            return std::unexpected(
                fmt::format("{}; additionally the exact private review event capability changed during rollback", base));
        return std::unexpected(base);
    }
    std::vector<std::string> reasons;
    // Both rollback steps were tried regardless of each other, so the message can name two
    // reasons, joined by "; ", after the original refusal.
    if (!cleaned) reasons.push_back(fmt::format("snapshot cleanup failed: {}", cleaned.error()));
    if (!released)
        reasons.push_back(fmt::format("exact durable/runtime reservation rollback failed: {}", released.error()));
    else if (!*released)
        reasons.emplace_back("exact durable/runtime reservation remained busy");
    return std::unexpected(
        fmt::format("{}; private review recovery authority was retained because {}", base, join(reasons, "; ")));
}

// A setup that failed gives its reservation back.
std::expected<PrivateReviewSetup, std::string> finalize_review_gate_pre_authorization_setup(
    AppState& state, PrivateReviewerService& reviewer, std::string const& session_id, Owner const& owner,
    std::expected<PrivateReviewSetup, std::string> setup) {
    if (setup) return setup;
    // Runs after any setup failure, including one before the reservation existed and one where the
    // claim step already released it. A false result is therefore not reported as an error; only a
    // failed release extends the message.
    auto released = reviewer.release_reservation(state, session_id, owner);
    if (!released)
        return std::unexpected(fmt::format(
            "{}; additionally failed to release the private review ownership reservation: {}", setup.error(),
            released.error()));
    return setup;
}

// The claim's generation counts as published from now on, so that its
// reservation is left to recovery instead of being released as unpublished.
void retain_unpublished_claim(OrchestrationAgentSessionSpawnClaim& claim) {
    // The state may be null, in which case disarming the claim is all there is to do.
    if (claim.state()) claim.state()->mark_published();
    claim.disarm();
}

std::string rollback_private_review_after_authorization_failure(AppState& state, PrivateReviewerService& reviewer,
                                                                std::string const& session_id,
                                                                PrivateReviewSetup& setup,
                                                                std::string const& error) {
    // The snapshot goes first because it decides the rest: if it cannot be removed, the claim and
    // the binding are kept and no further step is undone. Otherwise the claim follows, and the
    // binding comes last. The returned text starts with the authorization error in each case.
    if (auto cleaned = cleanup_review_snapshot(setup.snapshot); !cleaned) {
        retain_unpublished_claim(setup.claim);
        setup.lease.disarm();
        return fmt::format("{}; additionally failed to roll back the private review snapshot: {}", error,
                           cleaned.error());
    }
    auto released = reviewer.release_unpublished_claim(state, session_id, setup.claim);
    if (!released)
        return fmt::format("{}; additionally failed to roll back the private review ownership reservation: {}", error,
                           released.error());
    if (!*released) return fmt::format("{}; additionally failed to roll back the exact private review marker", error);
    auto removed = setup.lease.release_exact();
    if (!removed)
        return fmt::format("{}; additionally failed to release the exact private review event capability: {}", error,
                           removed.error());
    if (!*removed) return fmt::format("{}; additionally the exact private review event capability changed during rollback", error);
    return error;
}

// A stored result answers the gate again; the reservation and binding this
// call made for itself are given back.
Outcome replay_completed_review(AppState& state, PrivateReviewerService& reviewer, std::string const& session_id,
                                PrivateReviewSetup& setup, Json const& stored) {
    // A result that cannot be decoded does not return at once. The error is kept in the outcome so
    // that the claim and binding made by this call are still given back; a failure while giving
    // them back replaces the outcome.
    Outcome outcome = review_gate_result_from_json(stored);
    if (!outcome) outcome = std::unexpected(fmt::format("Cannot decode cached review gate result: {}", outcome.error()));
    auto released = reviewer.release_unpublished_claim(state, session_id, setup.claim);
    if (!released) return std::unexpected(released.error());
    if (!*released) {
        // The claim is still in place, so its binding must outlive this call too; the armed lease
        // would remove it on return.
        setup.lease.disarm();
        return std::unexpected(
            std::string("Cached private review replay could not retire its exact unpublished ownership claim"));
    }
    auto removed = setup.lease.release_exact();
    if (!removed) return std::unexpected(removed.error());
    if (!*removed)
        return std::unexpected(std::string("Cached private review replay lost its exact event capability during rollback"));
    return outcome;
}

// A dispatch whose provider usage cannot be attested fails the owning run.
std::string fail_run_for_unattested_usage(Shell& shell, AppState& state, OrchestrationReviewGateInput const& input,
                                          std::string const& error) {
    auto fence = state.orchestration_effect_lifecycle_fence(input.run_id);
    if (!fence)
        return fmt::format("{}; additionally failed to acquire the owning run's fatal usage fence: {}", error,
                           fence.error());
    // Held until the function returns, so the run is failed and its events are sent out while the
    // fence is held exclusively. The events go out only after the database accepted the change.
    auto exclusive = FairRwLock::write_owned(*fence);
    auto events =
        terminalize_v2_unattested_provider_usage(*state.db, input.run_id, input.step_id, input.attempt, error);
    if (!events)
        return fmt::format("{}; additionally failed to durably fail the owning run: {}", error, events.error().message());
    commands::orchestration::emit_events(shell, *events);
    return error;
}

// Stores the dispatch's outcome once; the outcome to answer with.
Outcome persist_review_outcome(Database& db, std::string const& execution_id, Outcome const& outcome) {
    // The answer is whatever text the store call returns, not necessarily the error passed in, so
    // callers must use the returned outcome rather than their own.
    if (!outcome) return std::unexpected(persist_review_gate_failure(db, execution_id, outcome.error()));
    Json value;
    // Encoding may throw; catching it here turns the review into a stored failure instead of
    // leaving the execution without a result.
    try {
        value = review_gate_result_json(*outcome);
    } catch (std::exception const& e) {
        return std::unexpected(
            persist_review_gate_failure(db, execution_id, fmt::format("Cannot encode review gate result: {}", e.what())));
    }
    // At this point the reviewer did finish, so the failure is stored together with the outcome,
    // unlike the two cases above that have only a text to store.
    if (auto completed = complete_orchestration_review_execution(db, execution_id, value); !completed)
        return std::unexpected(persist_review_gate_failure_with_attested_usage(
            db, execution_id, *outcome,
            fmt::format("Cannot persist completed review gate result: {}", completed.error().message())));
    return outcome;
}

}  // namespace

Outcome orchestration_execute_review_gate(CommandContext const& app, AppState& state,
                                          OrchestrationReviewGateInput const& input) {
    // Checked before anything is read or reserved. The value is unsigned here but must fit a
    // signed 64-bit integer: 0 is refused, 1 and 9223372036854775807 pass, and one more is
    // refused.
    if (input.timeout_ms < 1 || input.timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(std::string("Review gate timeout must fit the positive durable integer range"));
    if (!state.db) return std::unexpected(std::string("Database error: database is unavailable"));
    auto runtime = load_frozen_review_runtime(*state.db, input);
    if (!runtime) return std::unexpected(runtime.error());
    // This and the two checks below come before any reservation, so they can return directly with
    // nothing to roll back.
    if (auto unmoved = validate_frozen_review_snapshot(*runtime, input); !unmoved)
        return std::unexpected(unmoved.error());
    auto scope = resolve_private_review_git_scope(*runtime, input);
    if (!scope) return std::unexpected(scope.error());
    if (auto confined = validate_managed_agent_workspace_confinement(runtime->agent); !confined)
        return std::unexpected(std::move(confined.error()));

    auto recovered = recover_stale_review_reservation_for_retry_with_process_absence_proof(
        state, input, commands::orchestration::live_managed_session_process_absence_proof, cleanup_review_snapshot);
    if (!recovered) return std::unexpected(recovered.error());
    // Recovering an earlier try ends this call with an error in both cases, so a new review starts
    // only when there was nothing to recover. Without a dispatch the writer may be retried in a
    // new attempt; with one, usage is unaccounted for and the run's events are sent out before the
    // error is returned.
    if (*recovered) {
        if (!(*recovered)->dispatched)
            return std::unexpected(fmt::format(
                "Recovered interrupted review execution {} as failed because no backend owner or process remained. "
                "Retry the writer through a new orchestration attempt.",
                (*recovered)->execution_id));
        commands::orchestration::emit_events(app.shell, (*recovered)->events);
        return std::unexpected(unattested_provider_usage_error(
            fmt::format("recovered private review execution {} had durable provider dispatch without complete "
                        "terminal usage; the owning run cannot be retried",
                        (*recovered)->execution_id)));
    }

    // The private reviewer is an orchestration-managed session; without the
    // application's managed session registry, the review bindings and the
    // reviewer side nothing can be reserved, and nothing exists yet.
    auto reviewer = app.shell.state<PrivateReviewerService>();
    auto sinks = std::dynamic_pointer_cast<ReviewGateEventRegistry>(state.review_gate_sinks);
    if (!state.orchestration_agent_sessions || !reviewer)
        return std::unexpected(std::string("Orchestration session registry is unavailable"));
    if (!sinks) return std::unexpected(std::string("Review event registry is unavailable"));

    // The reviewer's own session, owned by the gate's step attempt.
    std::string const session_id = uuid_v4();
    Owner const owner{input.run_id, input.step_id, input.attempt};
    // Taken before the setup and kept through authorization, so the early returns below roll back
    // under it. It is declared before the setup and thus destroyed after it, which means an armed
    // lease is dropped while the guard is still held. Being optional lets it be handed to the
    // dispatch.
    std::optional<worktree::WorktreeLifecycleGuard> lifecycle;
    {
        auto guard = worktree::acquire_worktree_lifecycle_guard(state);
        if (!guard) return std::unexpected(guard.error());
        lifecycle.emplace(std::move(*guard));
    }
    // The setup runs as a lambda so that each of its early returns passes through the finalizer,
    // which gives the reservation back.
    auto setup = finalize_review_gate_pre_authorization_setup(
        state, *reviewer, session_id, owner, [&]() -> std::expected<PrivateReviewSetup, std::string> {
            auto path = review_snapshot_path(session_id);
            if (!path) return std::unexpected(path.error());
            ReviewSnapshotCleanup snapshot{runtime->project_path, *path, input.source_sha};
            // The binding gets its own copy of the snapshot record, because the original is moved
            // into the setup once the claim is made.
            auto lease = sinks->reserve(session_id, snapshot, *scope);
            if (!lease) return std::unexpected(lease.error());
            // A refused reservation drops the still-armed lease, which
            // removes its binding.
            auto reserved = state.orchestration_agent_sessions->reserve_managed_orchestration_session_inner(
                state, owner, session_id, kPrivateReview);
            if (!reserved) return std::unexpected(reserved.error());
            return claim_private_review_after_reservation(state, *reviewer, session_id, owner, std::move(snapshot),
                                                          std::move(*lease));
        }());
    if (!setup) return std::unexpected(setup.error());

    // The reservation records where the snapshot is made, so that a later
    // start removes it there whatever it judges of the temporary folder.
    auto authorized = authorize_orchestration_review_execution(
        *state.db,
        ReviewKey{input.run_id, input.step_id, input.attempt, input.gate_id, input.source_sha, input.target_sha,
                  input.target_branch},
        session_id, system_orchestration_clock(), setup->snapshot.snapshot_path);
    if (!authorized)
        return std::unexpected(rollback_private_review_after_authorization_failure(
            state, *reviewer, session_id, *setup, authorized.error().message()));
    // Without a reserved execution id there is nothing to run: the answer is the stored result. If
    // that is absent too, a null value goes to the decoder.
    if (!authorized->reserved_execution_id) {
        Json const stored = authorized->completed_result.value_or(Json());
        return replay_completed_review(state, *reviewer, session_id, *setup, stored);
    }
    std::string const execution_id = *authorized->reserved_execution_id;

    // Read again after the dispatch, where it selects the teardown: stopping a published reviewer,
    // or only removing the snapshot.
    bool published = false;
    // The lambda limits the request's lifetime, so whatever it still owns is released before the
    // teardown begins.
    Outcome outcome = [&] {
        PrivateReviewDispatch request{*runtime,      input,      setup->snapshot, setup->lease, setup->claim,
                                      session_id,    *scope,     execution_id,    published,    std::move(lifecycle)};
        return reviewer->dispatch(app, state, request);
    }();
    // Ends this function's own hold on the guard, because the teardown acquires it afresh.
    lifecycle.reset();

    // Comes before the teardown, which can return early, so the owning run is dealt with even
    // then. The new text still begins with the original error.
    if (!outcome && is_unattested_provider_usage_error(trim(outcome.error())))
        outcome = std::unexpected(fail_run_for_unattested_usage(app.shell, state, input, outcome.error()));

    // Teardown: the worktree lifecycle guard, then the binding's clean-up
    // lock (the order every managed-session stop takes them in), both held
    // to the end of the command.
    std::optional<std::string> teardown_error;
    std::optional<worktree::WorktreeLifecycleGuard> teardown_guard;
    // Declared after the lifecycle guard so that it is destroyed first, releasing the two in the
    // reverse of the order they are taken.
    HandoffMutex::Guard cleanup_guard;
    // Looked up again rather than remembered: if the binding has gone meanwhile, there is no lock
    // to tear down under, and the snapshot is left alone.
    auto context = sinks->binding_context(session_id);
    std::optional<std::string> authority_error;
    if (!context)
        authority_error = fmt::format("Private review settlement authority is unavailable: {}", context.error());
    else if (!*context)
        authority_error = "Private review settlement authority disappeared";
    if (authority_error) {
        teardown_error =
            fmt::format("Review snapshot cleanup could not acquire the cross-process lifecycle fence: {}", *authority_error);
    } else if (auto guard = worktree::acquire_worktree_lifecycle_guard(state); !guard) {
        teardown_error =
            fmt::format("Review snapshot cleanup could not acquire the cross-process lifecycle fence: {}", guard.error());
    } else {
        teardown_guard.emplace(std::move(*guard));
        cleanup_guard = HandoffMutex::lock_owned((*context)->cleanup_lock);
        auto removed = published ? reviewer->stop_published_reviewer(app.pool, state, session_id, setup->snapshot)
                                 : cleanup_review_snapshot(setup->snapshot);
        if (!removed) teardown_error = removed.error();
    }
    // Even a review that passed becomes an error here, and its outcome is not stored. The lease,
    // and a claim that was not published, are disarmed so the session's records remain. A passed
    // review reads "Review completed but private teardown failed; additionally failed to settle
    // private review: ...".
    if (teardown_error) {
        setup->lease.disarm();
        if (!published) retain_unpublished_claim(setup->claim);
        return std::unexpected(fmt::format("{}; additionally failed to settle private review: {}",
                                           outcome ? std::string("Review completed but private teardown failed")
                                                   : outcome.error(),
                                           *teardown_error));
    }

    // May turn a success into an error when storing fails, so the steps below must look at this
    // new outcome.
    outcome = persist_review_outcome(*state.db, execution_id, outcome);

    // Ownership is given up only once the database confirms this execution and session as
    // terminal. An error and a plain false are treated alike: the binding is kept and the call
    // fails, even if the review passed.
    auto proven = prove_terminal_orchestration_review_execution_exact(*state.db, execution_id, session_id);
    if (!proven || !*proven) {
        std::string const detail =
            !proven ? fmt::format("private review terminal persistence could not be proven: {}", proven.error().message())
                    : std::string("private review execution remained reserved after terminal persistence");
        setup->lease.disarm();
        if (outcome) return std::unexpected(fmt::format("{}; ownership remains retained for deterministic recovery", detail));
        return std::unexpected(fmt::format("{}; additionally {}; ownership remains retained for deterministic recovery",
                                           outcome.error(), detail));
    }
    // Settling comes before the binding is released, so a failure here still leaves the session's
    // clean-up context available in the registry.
    if (auto settled = reviewer->settle(state, session_id); !settled) {
        setup->lease.disarm();
        if (outcome) return std::unexpected(settled.error());
        return std::unexpected(fmt::format("{}; additionally failed to settle private review ownership: {}",
                                           outcome.error(), settled.error()));
    }
    auto released = setup->lease.release_exact();
    if (!released) {
        if (outcome)
            return std::unexpected(
                fmt::format("Failed to release exact private review event capability: {}", released.error()));
        return std::unexpected(fmt::format("{}; additionally failed to release exact private review event capability: {}",
                                           outcome.error(), released.error()));
    }
    // False means the binding is gone or carries another lease id. The outcome is already stored
    // by now, yet this call still answers with an error.
    if (!*released) {
        if (outcome) return std::unexpected(std::string("Private review event capability changed before exact terminal release"));
        return std::unexpected(fmt::format(
            "{}; additionally the private review event capability changed before exact terminal release", outcome.error()));
    }
    // Reaching this point means the clean-up succeeded, not that the review did: the outcome may
    // still hold the dispatch's or the store's error.
    return outcome;
}

}  // namespace ravel::orchestration
