/*
 * Moves orchestration runs between statuses while admitting one lifecycle change per run at a
 * time. A non-terminal move takes the claim and the exclusive fence, writes the store and emits
 * the events before letting go. A terminal move parks the run in Recovering, frees the fence while
 * gates and agent sessions are stopped, then retakes it to settle leftover session markers, check
 * that nothing durable remains, write the final status and reconcile accounting. The claim spans
 * that whole path, so the gap in the fence does not admit a second transition. Failures come back
 * as strings, and a later call can resume a run left in Recovering.
 */
#include "orchestration/commands/run_lifecycle.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <thread>

#include "app_state/app_state.h"
#include "core/text.h"
#include "core/time_format.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/commands/run_effects.h"
#include "orchestration/store/accounting.h"
#include "orchestration/store/managed_sessions.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/runs.h"
#include "orchestration/store/unattested_usage.h"
#include "orchestration/rules/retry.h"
#include "orchestration/values.h"
#include "runtime/thread_start.h"
#include "shell/command.h"
#include "storage/database.h"
#include "worktree/worktree_roots.h"

namespace ravel::commands::orchestration {

namespace orch = ravel::orchestration;
using orch::OrchestrationRunStatus;

// Ownership passes to the new object. The source must lose its state pointer, or its destructor
// would erase the id while the new claim is still alive and let a second transition in.
OrchestrationRunLifecycleClaim::OrchestrationRunLifecycleClaim(OrchestrationRunLifecycleClaim&& other) noexcept
    : state_(other.state_), run_id_(std::move(other.run_id_)) {
    other.state_ = nullptr;
}

OrchestrationRunLifecycleClaim::~OrchestrationRunLifecycleClaim() {
    // The pointer is null after a move, and the claim that took over is then the one that erases
    // the id.
    if (!state_) return;
    state_->orchestration_run_lifecycle_claims.with([&](auto& claims) { claims.erase(run_id_); });
}

// Does not wait: a second caller for the same run gets an error. The claim is not reentrant
// either, so code that already holds it must call transition_run_inner rather than anything that
// enters the write section.
std::expected<OrchestrationRunLifecycleClaim, std::string> claim_orchestration_run_lifecycle(AppState& state,
                                                                                             std::string_view run_id) {
    // Trimmed before the insert so that " r1 " and "r1" compete for one entry. Callers read the
    // trimmed form back through run_id().
    std::string trimmed(trim(run_id));
    if (trimmed.empty()) return std::unexpected(std::string("runId must not be empty"));
    // The insert is also the test: second is false when the id was already present, which leaves
    // no gap between looking and claiming.
    bool const inserted =
        state.orchestration_run_lifecycle_claims.with([&](auto& claims) { return claims.insert(trimmed).second; });
    if (!inserted)
        return std::unexpected(
            fmt::format("An orchestration lifecycle transition is already in progress for run {}", trimmed));
    return OrchestrationRunLifecycleClaim(state, std::move(trimmed));
}

// The claim comes before the fence so that a competing lifecycle call is refused at once instead
// of queueing for the lock. If the fence cannot be had, the local claim is destroyed on return and
// the run is free again.
std::expected<RunWriteSection, std::string> enter_run_write_section(AppState& state, std::string_view run_id) {
    auto claim = claim_orchestration_run_lifecycle(state, run_id);
    if (!claim) return std::unexpected(claim.error());
    auto fence = state.orchestration_effect_lifecycle_fence(claim->run_id());
    if (!fence) return std::unexpected(fence.error());
    FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
    // Moving the shared pointer after the lock is taken is fine: the handle changes place, the
    // lock object it points to does not.
    return RunWriteSection{std::move(*claim), std::move(*fence), std::move(hold)};
}

// Takes neither claim nor fence, so the caller must already hold both. That is what lets the
// terminal path make two status changes under one claim. The events are handed back unsent for the
// caller to emit.
std::expected<RunTransitionOutcome, std::string> transition_run_inner(Database& db,
                                                                      orch::TransitionOrchestrationRunInput input) {
    auto moved = orch::transition_orchestration_run(db, std::move(input));
    if (!moved) return std::unexpected(moved.error().message());
    return RunTransitionOutcome{std::move(moved->run), std::move(moved->events)};
}

namespace {

std::expected<orch::OrchestrationRun, std::string> transition_in_write_section(
    Shell& shell, AppState& state, orch::TransitionOrchestrationRunInput input) {
    // Kept as a named local so that claim and fence last until the function returns. The events
    // therefore go out before another write section for this run can begin, and listeners get them
    // in the order of the writes.
    auto section = enter_run_write_section(state, input.run_id);
    if (!section) return std::unexpected(section.error());
    auto moved = transition_run_inner(*state.db, std::move(input));
    if (!moved) return std::unexpected(moved.error());
    emit_events(shell, moved->events);  // still inside the section
    return std::move(moved->run);
}

// Sets the three fields that the pause, recovering and final moves need and leaves the rest of the
// input at its defaults.
orch::TransitionOrchestrationRunInput run_move(std::string run_id, OrchestrationRunStatus status,
                                               std::optional<std::string> error) {
    orch::TransitionOrchestrationRunInput input;
    input.run_id = std::move(run_id);
    input.status = status;
    input.error = std::move(error);
    return input;
}

}  // namespace

std::expected<orch::OrchestrationRun, std::string> orchestration_transition_run(
    Shell& shell, AppState& state, orch::TransitionOrchestrationRunInput input) {
    // Terminal targets are diverted before any claim is taken, because the cleanup path makes its
    // own and would be refused if this function already held one.
    if (orch::is_terminal(input.status)) return terminalize_run_after_owned_cleanup(shell, state, std::move(input));
    return transition_in_write_section(shell, state, std::move(input));
}

std::expected<orch::OrchestrationRun, std::string> orchestration_pause_run(Shell& shell, AppState& state,
                                                                           std::string const& run_id) {
    // The current status is not looked at here; whether the run may be paused from it is left to
    // the store, whose refusal comes back as the error.
    return transition_in_write_section(shell, state, run_move(run_id, OrchestrationRunStatus::Paused, std::nullopt));
}

// Works in three phases: mark the run Recovering under the fence, stop its processes with the
// fence free, then settle and finish under the fence. Cancelling a running run thus writes
// Recovering and then Cancelled. Cancelling it again writes neither status but repeats the cleanup
// and the accounting, so the call can be repeated with the same target.
std::expected<orch::OrchestrationRun, std::string> terminalize_run_after_owned_cleanup(
    Shell& shell, AppState& state, orch::TransitionOrchestrationRunInput input) {
    if (!orch::is_terminal(input.status))
        return std::unexpected(std::string("Owned-process terminalization requires a terminal target"));
    auto claim = claim_orchestration_run_lifecycle(state, input.run_id);
    if (!claim) return std::unexpected(claim.error());
    // The trimmed id from the claim is used for the store and effect calls below, since
    // input.run_id may still carry surrounding blanks.
    std::string const id = claim->run_id();
    std::string_view const target = orch::as_str(input.status);
    auto fence = state.orchestration_effect_lifecycle_fence(id);
    if (!fence) return std::unexpected(fence.error());
    OrchestrationRunEffects& effects = run_effects(shell);

    // Remembered across the fence-free gap, so that the last phase can tell a repeated call from a
    // first one.
    bool was_terminal = false;
    {
        // Reading the status and writing Recovering happen under one exclusive hold, so no other
        // holder of the fence can change the run in between.
        FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
        auto detail = orch::get_orchestration_run(*state.db, id);
        if (!detail) return std::unexpected(detail.error().message());
        OrchestrationRunStatus const current = detail->run.status;
        was_terminal = orch::is_terminal(current);
        // A run that has ended keeps its status: asking a cancelled run to become succeeded stops
        // here, before any cleanup. Asking for the status it already has carries on.
        if (was_terminal && current != input.status)
            return std::unexpected(fmt::format("Run {} is already {}, not {}", id, orch::as_str(current), target));
        // A success the store would refuse is refused before anything the
        // run owns is stopped.
        if (!was_terminal && input.status == OrchestrationRunStatus::Succeeded)
            if (auto may = orch::validate_orchestration_run_may_succeed(*state.db, id); !may)
                return std::unexpected(may.error().message());
        // Recovering is stored before anything is stopped, so an interrupted or failed cleanup
        // leaves a visible mark to resume from. A run found in Recovering skips the write. The
        // error text is copied, not moved, because the final move needs it again.
        if (!was_terminal && current != OrchestrationRunStatus::Recovering) {
            auto moved = transition_run_inner(*state.db, run_move(id, OrchestrationRunStatus::Recovering, input.error));
            if (!moved) return std::unexpected(moved.error());
            emit_events(shell, moved->events);
        }
    }  // the fence is free while the owned processes stop

    if (auto cleaned = cleanup_owned_run_processes(effects, state, id); !cleaned)
        return std::unexpected(fmt::format(
            "Run {} remains recovering and retains its project lease because owned process cleanup failed: {}", id,
            cleaned.error()));

    // Held from here to the return, so that settlement, the durable-zero check, the fresh status
    // read and the final write form one uninterrupted section.
    FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
    // Taken after the fence and also kept to the end. Settlement demands a reference to it, which
    // makes it hard to call that step without holding the guard.
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard)
        return std::unexpected(fmt::format(
            "Run {} cannot prove terminal durable-zero state because the cross-process lifecycle fence is unavailable: {}",
            id, guard.error()));
    // Has to precede the durable-zero check, which refuses the run while owned effects remain.
    auto settled = settle_recovered_managed_sessions(effects, state, id, *guard);
    if (!settled)
        return std::unexpected(fmt::format(
            "Run {} cannot release its project lease because orphaned managed-session recovery failed: {}", id,
            settled.error()));
    emit_events(shell, *settled);
    if (auto zero = orch::assert_orchestration_run_durable_zero(*state.db, id); !zero)
        return std::unexpected(fmt::format(
            "Run {} cannot release its project lease because durable owned effects remain: {}", id,
            zero.error().message()));

    // Read again because the fence was free in the meantime. If the run has already reached the
    // wanted status, nothing is written; a different terminal status is an error, and so is a run
    // that was terminal at the start and no longer is. Otherwise the final move is made.
    auto detail = orch::get_orchestration_run(*state.db, id);
    if (!detail) return std::unexpected(detail.error().message());
    orch::OrchestrationRun run = std::move(detail->run);
    if (orch::is_terminal(run.status)) {
        if (run.status != input.status)
            return std::unexpected(
                fmt::format("Run {} became {} during cleanup, not {}", id, orch::as_str(run.status), target));
    } else if (was_terminal) {
        return std::unexpected(fmt::format("Run {} lost its terminal state during idempotent cleanup", id));
    } else {
        auto moved = transition_run_inner(*state.db, run_move(id, input.status, input.error));
        if (!moved) return std::unexpected(moved.error());
        emit_events(shell, moved->events);
        // Replaces the copy read above, so that the caller receives the run as it stands after the
        // final move.
        run = std::move(moved->run);
    }
    // Comes last, when the terminal status is already stored, so a failure here returns an error
    // for a run that has in fact ended. Calling again with the same target reaches this step once
    // more.
    if (auto reconciled = reconcile_terminal_accounting_after_cleanup(state, shell, id); !reconciled)
        return std::unexpected(fmt::format(
            "Run {} is durably {}, but native terminal accounting reconciliation failed: {}", id, target,
            reconciled.error()));
    return run;  // releases: guard, hold, fence handle, claim
}

std::expected<void, std::string> cleanup_owned_run_processes(OrchestrationRunEffects& effects, AppState& state,
                                                             std::string const& run_id) {
    // Both run side by side (the gates on a short-lived thread, or after the
    // sessions where no thread can be made) and always to their end; a
    // failure of one does not stop the other.
    std::expected<void, std::string> gates;
    // Captures by reference, so the result and the arguments must outlive the thread. They do even
    // if stopping the sessions throws, because a jthread joins when it is destroyed and this one
    // is destroyed before the result variable.
    auto stop_gates = [&] { gates = effects.cancel_command_gates_for_run(state, run_id); };
    auto gate_stop = start_thread<std::jthread>(stop_gates);
    auto sessions = effects.cancel_agent_sessions_for_run(state, run_id);
    // The join is also what makes the gate result readable: until then the other thread may still
    // be writing it. An empty handle means no thread was started, so the work is done here
    // instead.
    if (gate_stop)
        gate_stop->join();
    else
        stop_gates();
    std::vector<std::string> failures;
    if (!gates) failures.push_back(fmt::format("command gates: {}", gates.error()));
    if (!sessions) failures.push_back(fmt::format("agent sessions: {}", sessions.error()));
    if (!failures.empty()) return std::unexpected(fmt::format("{}", fmt::join(failures, "; ")));
    return {};
}

namespace {

constexpr std::string_view kPrivateReview = "private_review";

// Handles a private review marker that carries no session status. The order is: check ownership,
// clean the snapshot, record usage if the provider was contacted, then fail the execution and
// settle the marker together. The returned events come from the usage step and are empty when
// nothing was dispatched.
std::expected<std::vector<orch::OrchestrationEvent>, std::string> settle_private_review_without_session(
    OrchestrationRunEffects& effects, AppState& state, orch::OrchestrationManagedSessionRecovery const& marker) {
    std::string const& sid = marker.session_id;
    auto review = orch::reserved_orchestration_review_execution_for_session(*state.db, sid);
    if (!review)
        return std::unexpected(
            fmt::format("cannot load private review binding for session {}: {}", sid, review.error().message()));
    // Two layers of result: the outer one reports a store error, the inner one that the lookup
    // worked but found no reservation.
    if (!*review) return std::unexpected(fmt::format("active private review marker {} has no reserved review execution", sid));
    auto const& execution = **review;
    // Compared before anything is cleaned or failed. A marker for attempt 2 whose execution says
    // attempt 1 is refused, so one attempt's recovery cannot end another's execution.
    if (execution.run_id != marker.run_id || execution.step_id != marker.step_id || execution.attempt != marker.attempt)
        return std::unexpected(
            fmt::format("private review session {} belongs to a different durable execution owner", sid));
    // Done while the execution is still reserved. If it fails, both reservation and marker stay as
    // they are and a later recovery finds them again.
    if (auto cleaned = effects.cleanup_recovered_review_snapshot(state, execution); !cleaned)
        return std::unexpected(
            fmt::format("private review {} remains reserved because snapshot cleanup failed: {}", sid, cleaned.error()));
    std::vector<orch::OrchestrationEvent> events;
    std::string reason;
    // The dispatch time decides whether the provider may have consumed usage. If it is set, the
    // attempt's usage has to be recorded as unattested; if not, there is none to account for and a
    // plain reason is enough.
    if (execution.dispatched_at) {
        constexpr std::string_view diagnostic =
            "private review was interrupted during run recovery after durable provider dispatch; complete terminal "
            "usage could not be attested";
        auto terminalized = orch::terminalize_v2_unattested_provider_usage(*state.db, marker.run_id, marker.step_id,
                                                                           marker.attempt, diagnostic);
        if (!terminalized)
            return std::unexpected(fmt::format("cannot terminalize dispatched private review {}: {}", sid,
                                               terminalized.error().message()));
        events = std::move(*terminalized);
        reason = orch::unattested_provider_usage_error(diagnostic);
    } else {
        reason = "private review was interrupted during run recovery after its provider process was proven absent";
    }
    // One store call fails the execution and settles the marker, so neither can be left without
    // the other. A false result means the rows no longer matched and is treated as an error.
    auto failed = orch::fail_reserved_review_and_settle_private_marker_exact(*state.db, execution.execution_id, sid,
                                                                             std::nullopt, reason);
    if (!failed)
        return std::unexpected(
            fmt::format("cannot atomically fail and settle private review {}: {}", sid, failed.error().message()));
    if (!*failed) return std::unexpected(fmt::format("private review {} changed before exact recovery could settle it", sid));
    return events;
}

}  // namespace

// Picks the treatment from the marker: a closed session needs its marker settled, a session in
// another status is closed as well, and one without a status is either a private review or a bare
// reservation. The first error ends the loop. Markers settled before it stay settled, and since
// active ones are listed afresh, the next call continues with the rest.
std::expected<std::vector<orch::OrchestrationEvent>, std::string> settle_recovered_managed_sessions(
    OrchestrationRunEffects& effects, AppState& state, std::string const& run_id, worktree::WorktreeLifecycleGuard const&) {
    auto markers = orch::list_active_orchestration_managed_sessions_for_run(*state.db, run_id);
    if (!markers) return std::unexpected(fmt::format("cannot enumerate active managed sessions: {}", markers.error().message()));
    std::vector<orch::OrchestrationEvent> events;
    for (auto const& marker : *markers) {
        std::string const& sid = marker.session_id;
        // Must come before every branch: settling a marker whose process still ran would drop the
        // durable trace of it while it could still act.
        if (auto absent = effects.prove_session_process_absent(sid); !absent)
            return std::unexpected(fmt::format("session {} cannot be durably settled because {}", sid, absent.error()));
        if (marker.session_status && *marker.session_status == "closed") {
            auto settled = orch::settle_orchestration_managed_session_exact(*state.db, sid, marker.run_id,
                                                                            marker.step_id, marker.attempt, marker.purpose);
            if (!settled)
                return std::unexpected(
                    fmt::format("cannot reconcile legacy closed managed session {}: {}", sid, settled.error().message()));
            if (!*settled)
                return std::unexpected(
                    fmt::format("legacy closed managed session {} lost its exact active marker during recovery", sid));
        } else if (marker.session_status) {
            // Closing and settling in one call avoids leaving a closed session with an active
            // marker, the state that the branch above has to repair.
            auto closed = orch::close_and_settle_orchestration_managed_session_exact(
                *state.db, sid, marker.run_id, marker.step_id, marker.attempt, marker.purpose, marker.cli_session_id,
                marker.model, rfc3339_utc());
            if (!closed)
                return std::unexpected(
                    fmt::format("cannot atomically close and settle managed session {}: {}", sid, closed.error().message()));
        } else if (marker.purpose == kPrivateReview) {
            auto appended = settle_private_review_without_session(effects, state, marker);
            if (!appended) return std::unexpected(appended.error());
            events.insert(events.end(), appended->begin(), appended->end());
        } else {
            // The stored text is checked first, so a reservation with an unknown purpose stops the
            // recovery instead of being released under a wrong one.
            auto purpose = durable_managed_session_purpose(marker.purpose);
            if (!purpose) return std::unexpected(purpose.error());
            // Run, step and attempt are passed as the owner, so that the release applies to this
            // attempt's reservation. False means it is still claimed, and the run must not go on
            // to end.
            auto released = effects.release_agent_session_reservation(
                state, sid, OrchestrationAgentSessionOwner{marker.run_id, marker.step_id, marker.attempt}, *purpose);
            if (!released) return std::unexpected(released.error());
            if (!*released)
                return std::unexpected(
                    fmt::format("unmaterialized managed session {} remained claimed during exact recovery", sid));
            continue;  // nothing was live: no runtime to release
        }
        // In-process state is dropped after the durable settlement succeeded; on an earlier error
        // it is still there for the next try.
        effects.release_live_session(state, sid);
        if (marker.purpose == kPrivateReview) effects.release_review_gate_subscription(state, sid);
    }
    return events;
}

// Expects the caller to hold the fence. Runs with another plan version return an empty list as a
// success, so they can still end.
std::expected<std::vector<orch::OrchestrationStepAttempt>, std::string> reconcile_terminal_accounting_after_cleanup(
    AppState& state, Shell& shell, std::string const& run_id) {
    auto detail = orch::get_orchestration_run(*state.db, run_id);
    if (!detail) return std::unexpected(detail.error().message());
    // The object test guards the key lookup, and the type test guards the conversion: a missing
    // version, the string "2" or the float 2.0 all count as not version 2. The pointer refers into
    // detail, which must stay alive while it is used.
    Json const* version = detail->run.plan.is_object() && detail->run.plan.contains("schemaVersion")
                              ? &detail->run.plan["schemaVersion"]
                              : nullptr;
    if (!version || !version->is_number_unsigned() || version->get<std::uint64_t>() != 2)
        return std::vector<orch::OrchestrationStepAttempt>{};
    auto reconciled = orch::reconcile_v2_terminal_step_accounting(*state.db, run_id);
    if (!reconciled) return std::unexpected(reconciled.error().message());
    emit_events(shell, reconciled->second);
    return std::move(reconciled->first);
}

// The match is exact, so an empty or differently cased value is refused. A new purpose has to be
// added here too, or recovery will stop at reservations that carry it.
std::expected<std::string, std::string> durable_managed_session_purpose(std::string const& purpose) {
    if (purpose == "agent_turn" || purpose == "workspace_materialization" || purpose == "private_review") return purpose;
    return std::unexpected(fmt::format("managed session has unknown durable purpose {}", purpose));
}

}  // namespace ravel::commands::orchestration

namespace ravel::commands::orchestration {

// The command names and argument keys are what callers use, so changing one breaks them. The order
// inside args must match the parameters of the lambda below it.
void register_run_lifecycle_commands(CommandRegistry& r) {
    add_command(r, "orchestration_transition_run", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<orch::TransitionOrchestrationRunInput>("input")),
                [](Shell& shell, AppState& state, orch::TransitionOrchestrationRunInput input) {
                    return orchestration_transition_run(shell, state, std::move(input));
                });
    add_command(r, "orchestration_pause_run", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("runId")),
                [](Shell& shell, AppState& state, std::string const& run_id) {
                    return orchestration_pause_run(shell, state, run_id);
                });
    // Goes straight to the cleanup path because Cancelled is terminal. The optional reason becomes
    // the run's error text, on the Recovering move as well as the final one.
    add_command(r, "orchestration_cancel_run", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("runId"),
                     arg<std::optional<std::string>>("reason")),
                [](Shell& shell, AppState& state, std::string const& run_id, std::optional<std::string> const& reason) {
                    return terminalize_run_after_owned_cleanup(
                        shell, state, run_move(run_id, OrchestrationRunStatus::Cancelled, reason));
                });
}

}  // namespace ravel::commands::orchestration
