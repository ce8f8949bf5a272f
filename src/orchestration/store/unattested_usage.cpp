/*
 * Ends an agent attempt whose provider usage cannot be accounted for, under one store lock and in
 * one transaction. Once the run, the latest attempt and the plan node have been checked, control
 * takes one of three paths: return no events when the marker is already in place, rewrite error
 * and usage on an attempt whose run has already ended, or fail the step and the run while
 * cancelling other open work. Events are collected in the order they are appended and handed back
 * only after the commit.
 */
#include "orchestration/store/unattested_usage.h"

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/rows.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/retry.h"
#include "orchestration/store/rows_query.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

using R = OrchestrationRunStatus;
using S = OrchestrationStepStatus;

Json session_or_null(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Callers must name the latest attempt of an agent task in a version-2 run. An attempt that is
// still active fails together with its run; one that ended along with its run keeps its status and
// only has its error and usage rewritten.
Result<std::vector<OrchestrationEvent>> terminalize_v2_unattested_provider_usage(
    Database& db, std::string_view run_id, std::string_view step_id, std::int64_t attempt, std::string_view diagnostic,
    OrchestrationClock const& clock) {
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    TRY_VOID(non_empty(diagnostic, "diagnostic"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    // The same wrapped text goes into the step, the run and the events, so that a later call can
    // recognise the marker in the stored messages.
    std::string const error = unattested_provider_usage_error(diagnostic);
    // One clock reading serves every row and event written below, so the whole change carries a
    // single timestamp.
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db, "Lock unattested provider usage terminalization failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin unattested provider usage terminalization failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    if (!TRY(orchestration_run_is_v2(run)))
        return std::unexpected(invalid_input("unattested provider usage terminalization requires a V2 run"));
    // Passing no attempt number reads the latest one. If the caller names attempt 2 and a retry
    // has already created attempt 3, the comparison below rejects the call instead of touching the
    // newer attempt.
    OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    if (step.attempt != attempt)
        return std::unexpected(invalid_input(fmt::format(
            "unattested provider usage attempt {} is stale for {}; latest attempt is {}", attempt, step_id, step.attempt)));
    Json const* node = TRY(orchestration_plan_node(run.plan, step_id));
    if (orchestration_node_kind(*node) != std::optional<std::string_view>("agent_task"))
        return std::unexpected(
            invalid_input(fmt::format("unattested provider usage cannot target non-agent step {}", step_id)));
    // Succeeded is left out of both flags, so a succeeded run or step can't pass for an already
    // marked failure.
    bool const run_ended = run.status == R::Failed || run.status == R::Cancelled;
    bool const step_ended = step.status == S::Failed || step.status == S::Cancelled;
    // Only the presence of the marker is tested, not this call's diagnostic, so a replay with
    // different wording still counts as done.
    auto marked = [](std::optional<std::string> const& text) { return text && is_unattested_provider_usage_error(*text); };
    // A cancelled run needs no marker of its own, because the late path below never rewrites its
    // message. A failed run must carry the marker as well as its step; otherwise the call goes on
    // to add it.
    if (run_ended && step_ended && marked(step.error_message) && !step.cost_usd &&
        (run.status == R::Cancelled || marked(run.error_message))) {
        TRY_VOID(transaction.commit("Commit idempotent unattested usage terminalization failed"));
        return std::vector<OrchestrationEvent>();
    }
    std::vector<OrchestrationEvent> events;
    if (is_terminal(run.status)) {
        // A late report may add the marker but not change an outcome. A succeeded run is refused,
        // as is a step that has not failed or been cancelled, and under a cancelled run the step
        // itself must be cancelled.
        if (run.status == R::Succeeded || !step_ended || (run.status == R::Cancelled && step.status != S::Cancelled))
            return std::unexpected(invalid_input(
                fmt::format("unattested provider usage cannot rewrite terminal run status {}", as_str(run.status))));
        std::string_view const trigger = run.status == R::Cancelled ? "late_terminal_after_run_cancellation"
                                                                    : "late_terminal_after_run_failure";
        // The session id is needed both to look up the managed owner and to fence the update, so
        // an attempt without one can't be marked late.
        if (!step.session_id)
            return std::unexpected(invalid_input("late unattested provider usage has no exact dispatched session binding"));
        {
            // The session must be registered to exactly this run, step and attempt as an agent
            // turn. Whether it is settled is not consulted, so a settled session still qualifies.
            constexpr std::string_view context = "Validate late managed usage authority failed";
            auto stmt = TRY(in_context(tx.prepare("SELECT 1 FROM orchestration_managed_sessions WHERE session_id = ?1 "
                                                  "AND run_id = ?2 AND step_id = ?3 AND attempt = ?4 AND purpose = "
                                                  "'agent_turn'"),
                                       context));
            TRY_VOID(in_context(stmt.bind_all(*step.session_id, run_id, step_id, attempt), context));
            if (!TRY(in_context(stmt.step(), context)))
                return std::unexpected(invalid_input("late unattested provider usage does not own the exact managed attempt"));
        }
        {
            // Status and finish time stay as they were. The zeros are placeholders: cost_usd_known
            // = 0 is what records that the cost is unknown rather than free.
            constexpr std::string_view context = "Upgrade late unattested step usage failed";
            auto stmt = TRY(in_context(
                tx.prepare("UPDATE orchestration_step_attempts SET error_message = ?1, cost_usd = 0.0, cost_usd_known = 0, "
                           "input_tokens = 0, output_tokens = 0, updated_at = ?2 WHERE id = ?3 AND status = ?4 AND "
                           "session_id = ?5"),
                context));
            TRY_VOID(in_context(stmt.bind_all(error, now, step.id, as_str(step.status), *step.session_id), context));
            // Exactly one row must match. Zero means the status or session no longer equals what
            // was read above, and the call then fails before its commit.
            if (TRY(in_context(stmt.run(), context)) != 1)
                return std::unexpected(database_error(context, "step lost its exact terminal status or session fence"));
        }
        // Only a failed run takes the new message; a cancelled run keeps its own, and the event
        // below still records the step's upgrade.
        if (run.status == R::Failed) {
            constexpr std::string_view context = "Upgrade late unattested run usage failed";
            auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_runs SET error_message = ?1, updated_at = ?2 "
                                                  "WHERE id = ?3 AND status = 'failed'"),
                                       context));
            TRY_VOID(in_context(stmt.bind_all(error, now, run.id), context));
            if (TRY(in_context(stmt.run(), context)) != 1)
                return std::unexpected(database_error(context, "run lost its failed status fence"));
        }
        Json payload = Json::object();
        payload["attempt"] = attempt;
        payload["runStatus"] = std::string(as_str(run.status));
        payload["stepStatus"] = std::string(as_str(step.status));
        payload["sessionId"] = *step.session_id;
        payload["error"] = error;
        payload["trigger"] = std::string(trigger);
        events.push_back(
            TRY(append_event_tx(tx, run.id, std::string(step_id), "run.provider_usage_unattested", payload, now)));
        TRY_VOID(transaction.commit("Commit late unattested provider usage upgrade failed"));
        return events;
    }
    // From here the run is still open. An attempt that was never started, or that has already
    // finished, is refused because no active dispatch exists to fail.
    if (step.status != S::Running && step.status != S::Verifying && step.status != S::WaitingApproval &&
        step.status != S::Merging)
        return std::unexpected(invalid_input(fmt::format(
            "unattested provider usage requires an active dispatched attempt, found {}", as_str(step.status))));
    {
        // The in-memory step keeps its old status after this update. The WHERE clause fences on
        // that status, and the event reads it as its "from" value.
        constexpr std::string_view context = "Fail step with unattested provider usage failed";
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_step_attempts SET status = 'failed', error_message = ?1, cost_usd = 0.0, "
                       "cost_usd_known = 0, input_tokens = 0, output_tokens = 0, finished_at = ?2, updated_at = ?2 "
                       "WHERE id = ?3 AND status = ?4"),
            context));
        TRY_VOID(in_context(stmt.bind_all(error, now, step.id, as_str(step.status)), context));
        if (TRY(in_context(stmt.run(), context)) != 1)
            return std::unexpected(database_error(context, "step lost its exact active status fence"));
    }
    // Takes the attempt as it was before its update, since "from" comes from its status. A step
    // that moved from running to failed is journalled with exactly those two values.
    auto changed = [&](OrchestrationStepAttempt const& s, std::string_view to, std::string_view trigger) {
        Json payload = Json::object();
        payload["attempt"] = s.attempt;
        payload["from"] = std::string(as_str(s.status));
        payload["to"] = std::string(to);
        payload["sessionId"] = session_or_null(s.session_id);
        payload["error"] = error;
        payload["trigger"] = std::string(trigger);
        return append_event_tx(tx, run.id, s.node_id, "step.status_changed", payload, now);
    };
    events.push_back(TRY(changed(step, "failed", "step.provider_usage_unattested")));
    // The open attempts are read before the bulk update, because afterwards their previous
    // statuses would be gone and the events could not report them. Ordering by node and attempt
    // keeps the event order stable.
    std::vector<OrchestrationStepAttempt> open;
    {
        auto stmt = TRY(in_context(
            tx.prepare(fmt::format("SELECT {} FROM orchestration_step_attempts WHERE run_id = ?1 AND id <> ?2 AND status "
                                   "NOT IN ('succeeded', 'failed', 'skipped', 'cancelled') ORDER BY node_id, attempt",
                                   kStepColumns)),
            "Prepare unattested usage dependent cancellation failed"));
        TRY_VOID(in_context(stmt.bind_all(run.id, step.id), "Read unattested usage dependent cancellation failed"));
        open = TRY(collect_rows(stmt, map_step, "Decode unattested usage dependent cancellation failed"));
    }
    {
        // This filter must stay equal to the one in the select above, or rows would be cancelled
        // without an event or the reverse. COALESCE preserves an error or finish time that an
        // attempt already had.
        constexpr std::string_view context = "Cancel steps after unattested provider usage failed";
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_step_attempts SET status = 'cancelled', error_message = COALESCE("
                       "error_message, ?1), finished_at = COALESCE(finished_at, ?2), updated_at = ?2 WHERE run_id = ?3 "
                       "AND id <> ?4 AND status NOT IN ('succeeded', 'failed', 'skipped', 'cancelled')"),
            context));
        TRY_VOID(in_context(stmt.bind_all(error, now, run.id, step.id), context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    for (OrchestrationStepAttempt const& other : open)
        events.push_back(TRY(changed(other, "cancelled", "run.provider_usage_unattested")));
    // Approvals still waiting are closed in the same transaction, and their events follow those of
    // the cancelled steps.
    for (auto& event : TRY(cancel_pending_approvals_tx(tx, run.id, nullptr, error, now))) events.push_back(std::move(event));
    {
        constexpr std::string_view context = "Fail run with unattested provider usage failed";
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_runs SET status = 'failed', error_message = ?1, "
                                              "finished_at = ?2, updated_at = ?2 WHERE id = ?3 AND status NOT IN "
                                              "('succeeded', 'failed', 'cancelled')"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(error, now, run.id), context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    // The run's own event comes last, so a reader of the journal sees the step failure, the
    // cancellations and the approvals before the run's end. It names no step, and "from" is the
    // status read before the update.
    Json payload = Json::object();
    payload["from"] = std::string(as_str(run.status));
    payload["to"] = "failed";
    payload["error"] = error;
    payload["trigger"] = "run.provider_usage_unattested";
    events.push_back(TRY(append_event_tx(tx, run.id, std::nullopt, "run.status_changed", payload, now)));
    TRY_VOID(transaction.commit("Commit unattested provider usage terminalization failed"));
    return events;
}

}  // namespace ravel::orchestration
