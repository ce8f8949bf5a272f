/*
 * Changes single step attempts: transitions asked for by a caller, skips, retries and
 * reassignments. The public operations share one course: read the clock, take the lock, open a
 * transaction, load run and attempt, refuse what the rules forbid, write, journal the change and
 * commit. A refusal returns before the commit. Version-2 runs pass an extra gate that settles
 * replays before the ordinary status table is asked. The result is the attempt as stored together
 * with the events to announce.
 */
#include "orchestration/store/steps.h"

#include <cmath>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/rows.h"
#include "orchestration/rules/budget.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/retry.h"
#include "orchestration/rules/run_success.h"
#include "orchestration/store/rows_query.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

using Step = OrchestrationStepStatus;

// Tests presence, not value: a cost of 0 counts as carried.
bool carries_result(TransitionOrchestrationStepInput const& in) {
    return in.output || in.error || in.cost_usd || in.input_tokens || in.output_tokens;
}
bool carries_binding(TransitionOrchestrationStepInput const& in) {
    return in.session_id || in.worktree_path || in.branch;
}
// A field left out of the request matches anything; one that is given must be stored and equal.
// Given "main" against a stored "main" matches, against no stored branch it does not.
bool binding_matches(std::optional<std::string> const& given, std::optional<std::string> const& stored) {
    return !given || (stored && *stored == *given);
}
bool terminal_run(OrchestrationRunStatus status) { return is_terminal(status); }

// Version-2 rules of a caller-driven transition; true when the request is an
// immutable replay that must be answered without a write.
Result<bool> check_v2_transition_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                    OrchestrationStepAttempt const& step, TransitionOrchestrationStepInput const& in,
                                    std::int64_t now) {
    Step const target = in.status;
    // Runs before the replay test, so even a repeat of Ready or Running is refused once the run is
    // paused or the dependency check fails. The budget check below likewise covers a repeated
    // Running.
    if (target == Step::Ready || target == Step::Running) {
        if (run.status != OrchestrationRunStatus::Running)
            return std::unexpected(invalid_input(
                fmt::format("V2 step cannot become {} while run is {}", as_str(target), as_str(run.status))));
        TRY_VOID(validate_v2_step_dependencies_ready_tx(tx, run, step.node_id));
    }
    if (target == Step::Running) TRY_VOID(admit_v2_step_budget_tx(tx, run, step, now));
    if (target == step.status) {
        switch (target) {
            case Step::Running:
                // A repeat may name the session, worktree or branch it already has, but cannot
                // bring results or a first value for a field stored empty.
                if (carries_result(in))
                    return std::unexpected(invalid_input("V2 running replay cannot carry result or usage metadata"));
                if (!binding_matches(in.session_id, step.session_id) ||
                    !binding_matches(in.worktree_path, step.worktree_path) || !binding_matches(in.branch, step.branch))
                    return std::unexpected(
                        invalid_input("V2 running replay differs from its durable session workspace binding"));
                break;
            // Extra fields are not refused for Succeeded and Skipped, yet they have no effect: the
            // proof or authority is checked again and the caller answers with the stored attempt.
            case Step::Succeeded: TRY_VOID(validate_v2_succeeded_step_proof_tx(tx, run, step)); break;
            case Step::Skipped: TRY_VOID(validate_v2_skip_authority_tx(tx, run, step.node_id)); break;
            case Step::Failed:
            case Step::Cancelled:
                if (carries_result(in) || carries_binding(in))
                    return std::unexpected(invalid_input(
                        fmt::format("V2 {} replay cannot carry mutable execution metadata", as_str(target))));
                break;
            default:
                if (carries_result(in) || carries_binding(in))
                    return std::unexpected(invalid_input(
                        fmt::format("V2 {} replay cannot carry renderer execution metadata", as_str(target))));
                break;
        }
        return true;
    }
    // From here the status really changes. Results may come with Succeeded, and a session or
    // workspace may be bound on the move to Running alone.
    if (target != Step::Succeeded && target != Step::Skipped && carries_result(in))
        return std::unexpected(
            invalid_input(fmt::format("V2 {} transitions cannot carry result or usage metadata", as_str(target))));
    if (target != Step::Running && carries_binding(in))
        return std::unexpected(invalid_input(
            fmt::format("V2 {} transitions cannot change the session or workspace binding", as_str(target))));
    // A version-2 skip is refused here on both paths; with the authority checked first, that more
    // specific refusal is the one the caller sees. The skip itself is done by
    // skip_orchestration_step.
    if (target == Step::Skipped) {
        TRY_VOID(validate_v2_skip_authority_tx(tx, run, step.node_id));
        return std::unexpected(invalid_input("V2 skips must use the policy-fenced orchestration skip operation"));
    }
    if (target == Step::Failed || target == Step::Cancelled)
        return std::unexpected(invalid_input("V2 failure/cancellation requires backend terminal proof authority"));
    // Failed, Cancelled and Skipped have returned above, so moves such as Ready, Running and
    // Succeeded arrive here. A refusal from this call stops the change; the false below tells the
    // caller to go on to the status table and the write.
    TRY_VOID(consume_v2_step_completion_authority(true, target, run.id, step, std::nullopt));
    return false;
}

// The bound is exclusive: with 12 as the last sequence before the skip, events 13 and 14 are
// returned. It runs inside the skip's transaction, so it sees events that are not committed yet.
Result<std::vector<OrchestrationEvent>> events_after_tx(OrchestrationTx& tx, std::string_view run_id,
                                                        std::int64_t after) {
    auto stmt = TRY(in_context(tx.prepare(fmt::format("SELECT {} FROM orchestration_events WHERE run_id = ?1 AND "
                                                      "seq > ?2 ORDER BY seq ASC",
                                                      kEventColumns)),
                               "Prepare atomic skip events failed"));
    TRY_VOID(in_context(stmt.bind_all(run_id, after), "Read atomic skip events failed"));
    return collect_rows(stmt, map_event, "Decode atomic skip events failed");
}

}  // namespace

// Has three ways out: a version-2 replay, a repeat of the same status on another run, or a real
// change. Input that needs no database is checked before the lock. Only the real change appends a
// status event here.
Result<StepChange> transition_orchestration_step(Database& db, TransitionOrchestrationStepInput const& in,
                                                 OrchestrationClock const& clock) {
    TRY_VOID(non_empty(in.step_id, "stepId"));
    // A NaN compares false with 0, so the sign test alone would let it through; the finite test
    // stops it and infinity. Zero is accepted.
    if ((in.cost_usd && (!std::isfinite(*in.cost_usd) || *in.cost_usd < 0)) || (in.input_tokens && *in.input_tokens < 0) ||
        (in.output_tokens && *in.output_tokens < 0))
        return std::unexpected(invalid_input("usage values must be finite and non-negative"));
    std::optional<std::string> output_text;
    if (in.output) output_text = TRY(json_string(*in.output, "step output"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin step transition failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, in.run_id));
    // Comes before the replay handling, so once the run has ended even a repeat of the same status
    // is refused.
    if (terminal_run(run.status))
        return std::unexpected(
            invalid_input(fmt::format("step cannot transition after run became {}", as_str(run.status))));
    OrchestrationStepAttempt const step = TRY(read_step_tx(tx, in.run_id, in.step_id, in.attempt));
    bool const v2 = TRY(orchestration_run_is_v2(run));
    if (v2) {
        if (TRY(check_v2_transition_tx(tx, run, step, in, now))) {
            TRY_VOID(transaction.commit("Commit immutable V2 step replay failed"));
            return StepChange{step, {}};
        }
    } else if (in.status == step.status) {
        // A finished success is frozen: a repeat with new output or cost returns the stored
        // attempt unchanged.
        if (step.status == Step::Succeeded) {
            TRY_VOID(transaction.commit("Commit immutable step success replay failed"));
            return StepChange{step, {}};
        }
        {
            constexpr std::string_view context = "Enrich idempotent orchestration step transition failed";
            // Same status, so fields are filled in without an event. A null parameter keeps the
            // stored value: with cost 0.4 stored, a request with tokens alone leaves 0.4 and its
            // flag as they are, while a given cost replaces it and sets the flag to 1.
            auto stmt = TRY(in_context(
                tx.prepare("UPDATE orchestration_step_attempts SET session_id = COALESCE(?1, session_id), "
                           "worktree_path = COALESCE(?2, worktree_path), branch = COALESCE(?3, branch), "
                           "output_json = COALESCE(?4, output_json), error_message = COALESCE(?5, error_message), "
                           "cost_usd = COALESCE(?6, cost_usd), input_tokens = COALESCE(?7, input_tokens), "
                           "output_tokens = COALESCE(?8, output_tokens), "
                           "cost_usd_known = CASE WHEN ?6 IS NULL THEN cost_usd_known ELSE 1 END, updated_at = ?9 "
                           "WHERE id = ?10"),
                context));
            TRY_VOID(in_context(stmt.bind_all(in.session_id, in.worktree_path, in.branch, output_text, in.error,
                                              in.cost_usd, in.input_tokens, in.output_tokens, now, step.id),
                                context));
            TRY_VOID(in_context(stmt.run(), context));
        }
        OrchestrationStepAttempt enriched = TRY(read_step_tx(tx, in.run_id, in.step_id, step.attempt));
        TRY_VOID(transaction.commit("Commit idempotent step transition failed"));
        return StepChange{std::move(enriched), {}};
    }
    if (!can_transition_to(step.status, in.status))
        return std::unexpected(invalid_input(fmt::format("step status cannot transition from {} to {}",
                                                         as_str(step.status), as_str(in.status))));
    {
        constexpr std::string_view context = "Update orchestration step failed";
        // Absent fields keep their stored value, except the error, which is overwritten by null
        // too, so a step that moves on loses its old message. The start time is set on the first
        // move to Running and then kept; the finish time is cleared unless the target is terminal.
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_step_attempts SET status = ?1, session_id = COALESCE(?2, session_id), "
                       "worktree_path = COALESCE(?3, worktree_path), branch = COALESCE(?4, branch), "
                       "output_json = COALESCE(?5, output_json), cost_usd = COALESCE(?6, cost_usd), "
                       "input_tokens = COALESCE(?7, input_tokens), output_tokens = COALESCE(?8, output_tokens), "
                       "cost_usd_known = CASE WHEN ?6 IS NULL THEN cost_usd_known ELSE 1 END, error_message = ?9, "
                       "started_at = CASE WHEN ?10 THEN COALESCE(started_at, ?12) ELSE started_at END, "
                       "finished_at = CASE WHEN ?11 THEN ?12 ELSE NULL END, updated_at = ?12 WHERE id = ?13"),
            context));
        TRY_VOID(in_context(stmt.bind_all(as_str(in.status), in.session_id, in.worktree_path, in.branch, output_text,
                                          in.cost_usd, in.input_tokens, in.output_tokens, in.error,
                                          in.status == Step::Running, is_terminal(in.status), now, step.id),
                            context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    Json payload = Json::object();
    payload["attempt"] = step.attempt;
    payload["from"] = std::string(as_str(step.status));
    payload["to"] = std::string(as_str(in.status));
    // Taken from the request, not the row: a completion that names no session journals null while
    // the row keeps the session it had.
    payload["sessionId"] = in.session_id ? Json(*in.session_id) : Json(nullptr);
    payload["error"] = in.error ? Json(*in.error) : Json(nullptr);
    OrchestrationEvent event = TRY(append_event_tx(tx, run.id, step.node_id, "step.status_changed", payload, now));
    OrchestrationStepAttempt updated = TRY(read_step_tx(tx, run.id, step.node_id, step.attempt));
    TRY_VOID(transaction.commit("Commit step transition failed"));
    return StepChange{std::move(updated), {std::move(event)}};
}

// Works on the latest attempt and returns the events of the whole operation, those of an inner
// retry included. Skipping a step that is already skipped succeeds without updating its row.
Result<StepChange> skip_orchestration_step(Database& db, std::string_view run_id, std::string_view step_id,
                                           std::optional<std::string> const& reason, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin atomic step skip failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const before = TRY(read_run_tx(tx, run_id));
    OrchestrationStepAttempt step = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    TRY_VOID(validate_v2_skip_authority_tx(tx, before, step_id));
    // A failed or cancelled attempt is not turned into a skip directly. The retry supplies the
    // attempt that the checks below then work on.
    if (step.status == Step::Failed || step.status == Step::Cancelled)
        step = TRY(retry_orchestration_step_tx(tx, run_id, step_id, now)).step;
    // Read again because a retry can change the run too; its outcome may carry a run event. The
    // terminal check must use this copy, as the earlier one may still say failed. The earlier copy
    // is kept for its last event sequence, which marks where this operation's events begin.
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    if (terminal_run(run.status))
        return std::unexpected(
            invalid_input(fmt::format("step cannot transition after run became {}", as_str(run.status))));
    if (step.status == Step::Pending || step.status == Step::Ready) {
        {
            constexpr std::string_view context = "Skip orchestration step failed";
            auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_step_attempts SET status = 'skipped', "
                                                  "error_message = ?1, finished_at = ?2, updated_at = ?2 WHERE id = ?3"),
                                       context));
            TRY_VOID(in_context(stmt.bind_all(reason, now, step.id), context));
            TRY_VOID(in_context(stmt.run(), context));
        }
        Json payload = Json::object();
        payload["attempt"] = step.attempt;
        payload["from"] = std::string(as_str(step.status));
        payload["to"] = "skipped";
        payload["sessionId"] = nullptr;
        payload["error"] = reason ? Json(*reason) : Json(nullptr);
        TRY_VOID(append_event_tx(tx, run_id, std::string(step_id), "step.status_changed", payload, now));
    } else if (step.status != Step::Skipped) {
        return std::unexpected(
            invalid_input(fmt::format("step status cannot transition from {} to skipped", as_str(step.status))));
    }
    OrchestrationStepAttempt skipped = TRY(read_step_tx(tx, run_id, step_id, step.attempt));
    std::vector<OrchestrationEvent> events = TRY(events_after_tx(tx, run_id, before.last_event_seq));
    TRY_VOID(transaction.commit("Commit atomic step skip failed"));
    return StepChange{std::move(skipped), std::move(events)};
}

// The rules live in retry_orchestration_step_tx, which the skip also uses inside its own
// transaction; this wrapper supplies the lock and the commit.
Result<StepChange> retry_orchestration_step(Database& db, std::string_view run_id, std::string_view step_id,
                                            OrchestrationClock const& clock) {
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin step retry failed"));
    RetryOutcome outcome = TRY(retry_orchestration_step_tx(transaction.tx(), run_id, step_id, now));
    TRY_VOID(transaction.commit("Commit orchestration retry failed"));
    StepChange change{std::move(outcome.step), {}};
    // The run event is present only if the retry produced one, and goes first so that a reader
    // sees the run change before the step.
    if (outcome.run_event) change.events.push_back(std::move(*outcome.run_event));
    change.events.push_back(std::move(outcome.step_event));
    return change;
}

// A failed or cancelled attempt gets a new attempt with the new executor, and its descendants
// follow; a pending or ready one is edited in place. Both paths then expire the step's approvals
// and journal the change.
Result<StepChange> reassign_orchestration_step(Database& db, ReassignOrchestrationStepInput const& input,
                                               OrchestrationClock const& clock) {
    // The text is thrown away: the call checks that the executor can be serialised before the lock
    // is taken.
    TRY_VOID(json_string(input.executor, "executor"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin step reassign failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, input.run_id));
    if (run.status == OrchestrationRunStatus::Succeeded || run.status == OrchestrationRunStatus::Cancelled)
        return std::unexpected(invalid_input(fmt::format("a {} run cannot be reassigned", as_str(run.status))));
    OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, input.run_id, input.step_id, std::nullopt));
    OrchestrationStepAttempt const step = TRY(ensure_orchestration_attempt_may_be_reopened_tx(tx, run, latest, now));
    TRY_VOID(ensure_v2_reassignment_preserves_frozen_executor(run, input.step_id, input.executor));
    std::int64_t reassigned_attempt = step.attempt;
    std::vector<OrchestrationStepAttempt> descendants;
    std::vector<OrchestrationEvent> events;
    if (step.status == Step::Failed || step.status == Step::Cancelled) {
        // Computed before the new attempt is inserted, so a refusal of the cascade comes before
        // the first insert.
        std::vector<OrchestrationStepAttempt> const cascade =
            TRY(preflight_retry_cascade_tx(tx, run, step, input.step_id));
        bool const reopen_run = run.status == OrchestrationRunStatus::Failed;
        if (reopen_run) {
            std::string const key = TRY(ensure_run_project_key_tx(tx, run));
            // A reopened run counts as active again, so the project must have no other; passing
            // the run's own id keeps it from blocking itself.
            TRY_VOID(ensure_no_other_active_run_tx(tx, key, run.project_path, run.id));
        }
        reassigned_attempt = TRY(insert_pending_attempt_copy_tx(tx, step, input.executor, now)).attempt;
        descendants = TRY(insert_retry_descendants_tx(tx, cascade, now));
        if (reopen_run) {
            events.push_back(TRY(reopen_failed_run_tx(tx, run.id, "Reopen orchestration run for reassignment failed",
                                                      "step.reassigned", now)));
        }
    } else if (step.status == Step::Pending || step.status == Step::Ready) {
        std::string const executor = TRY(json_string(input.executor, "executor"));
        constexpr std::string_view context = "Reassign orchestration step failed";
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_step_attempts SET executor_json = ?1, updated_at = ?2 WHERE id = ?3"),
            context));
        TRY_VOID(in_context(stmt.bind_all(executor, now, step.id), context));
        TRY_VOID(in_context(stmt.run(), context));
    } else {
        return std::unexpected(
            invalid_input(fmt::format("step cannot be reassigned while {}", as_str(step.status))));
    }
    // Only approvals in the scope the plan gives for this step are passed on to expire, unlike a
    // terminal run, which passes no scope.
    std::set<std::string> const scope = TRY(approval_scope_for_step(run.plan, input.step_id));
    TRY_VOID(cancel_pending_approvals_tx(
        tx, run.id, &scope,
        fmt::format("Approval expired because step {} was reassigned at attempt {}.", input.step_id, reassigned_attempt),
        now));
    // When a failed attempt 1 is replaced by attempt 2, the event says attempt 2 and
    // previousAttempt 1. An in-place edit has no descendants to report.
    Json payload = Json::object();
    payload["attempt"] = reassigned_attempt;
    payload["previousAttempt"] = latest.attempt;
    payload["executor"] = input.executor;
    payload["invalidatedDescendants"] = invalidated_descendants(descendants);
    events.push_back(TRY(append_event_tx(tx, run.id, input.step_id, "step.reassigned", payload, now)));
    OrchestrationStepAttempt updated = TRY(read_step_tx(tx, run.id, input.step_id, reassigned_attempt));
    TRY_VOID(transaction.commit("Commit step reassign failed"));
    return StepChange{std::move(updated), std::move(events)};
}

}  // namespace ravel::orchestration
