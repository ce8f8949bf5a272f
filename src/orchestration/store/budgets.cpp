/*
 * Moves an exhausted version-2 run out of running, finds runs whose duration has run out, and
 * decides whether a prompt may still be sent. The three entry points meet in the newest
 * run.budget_exhausted event and in the run's started_at plus maxDurationMs. The scan yields
 * inputs of the type the preparation takes: a running run past its deadline leads to a proof and
 * writes, while a recovering one matches the stored event and is answered as a repeat. The prompt
 * check denies at the same millisecond at which the scan starts to report the run. Each entry
 * point reads the clock once, before it takes the orchestration lock.
 */
#include "orchestration/store/budgets.h"

#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/rows.h"
#include "orchestration/rules/exhaustion.h"
#include "orchestration/rules/journal.h"
#include "orchestration/store/owner_reads.h"
#include "orchestration/store/rows_query.h"
#include "orchestration/store/runs.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

// The payload of the run's latest "run.budget_exhausted", if any.
Result<std::optional<Json>> latest_exhaustion_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view context) {
    // The highest seq wins, so if a run has journaled exhaustion more than once, just the last
    // payload decides whether a call is a repeat.
    auto stmt = TRY(in_context(tx.prepare("SELECT payload_json FROM orchestration_events WHERE run_id = ?1 AND "
                                          "event_type = 'run.budget_exhausted' ORDER BY seq DESC LIMIT 1"),
                               context));
    TRY_VOID(in_context(stmt.bind(1, run_id), context));
    if (!TRY(in_context(stmt.step(), context))) return std::optional<Json>();
    auto payload = parse_json(stmt.column_text(0));
    // A payload that does not parse becomes JSON null instead of an error. Both callers test
    // is_object(), so such an event neither counts as a repeat nor stops the scan of the other
    // runs.
    if (!payload) return std::optional<Json>(Json(nullptr));
    return std::optional<Json>(std::move(*payload));
}

// Taking a double makes limit, consumed and actual go into the payload as one numeric type.
Json number(double value) { return Json(value); }

}  // namespace

// The proof, the cancelled steps and approvals, the run's new status and their events share one
// transaction, and a failure among them returns before the commit. The events come back in the
// order they were appended, starting with the exhaustion itself.
Result<std::pair<OrchestrationRunDetail, std::vector<OrchestrationEvent>>> prepare_v2_budget_exhaustion(
    Database& db, TerminalizeV2BudgetInput input, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(input.run_id, "runId"));
    TRY_VOID(non_empty(input.kind, "kind"));
    // One reading serves the proof, the rows and the events, so all the records of this change
    // carry the same time.
    std::int64_t const now = clock();
    std::vector<OrchestrationEvent> events;
    {
        auto guard = TRY(lock_orchestration(db));
        auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin V2 budget terminalization failed"));
        OrchestrationTx& tx = transaction.tx();
        OrchestrationRun const run = TRY(read_run_tx(tx, input.run_id));
        if (!TRY(orchestration_run_is_v2(run)))
            return std::unexpected(invalid_input("V2 budget terminalization cannot target a legacy run"));
        // A run that has left running is never written here. The call succeeds just when the
        // stored event describes the same exhaustion, which lets a caller repeat it after a lost
        // answer.
        if (run.status != OrchestrationRunStatus::Running) {
            auto payload = TRY(latest_exhaustion_tx(tx, run.id, "Read V2 budget preparation replay failed"));
            bool replay = false;
            if (payload && payload->is_object()) {
                Json const* kind = json_member(*payload, "kind");
                Json const* blocked = json_member(*payload, "blockedStepId");
                bool const kind_matches = kind && kind->is_string() && kind->get<std::string>() == trim(input.kind);
                // Both sides must name the same blocked step or both must name none. With "build"
                // stored, an input of " build " matches after trimming, while an input without a
                // step does not. A stored null counts as none.
                bool const blocked_matches =
                    input.blocked_step_id
                        ? (blocked && blocked->is_string() && trim(blocked->get<std::string>()) == trim(*input.blocked_step_id))
                        : (!blocked || !blocked->is_string());
                // A matching event alone is not enough: the run must also be recovering or already
                // failed. In any other state, such as completed, the call is refused with the
                // status in the message.
                replay = kind_matches && blocked_matches &&
                         (run.status == OrchestrationRunStatus::Recovering || run.status == OrchestrationRunStatus::Failed);
            }
            if (!replay)
                return std::unexpected(invalid_input(
                    fmt::format("V2 budget preparation requires a running run, found {}", as_str(run.status))));
            // Nothing was written on this path, so the commit just ends the reads and the events
            // stay empty.
            TRY_VOID(transaction.commit("Commit V2 budget preparation replay failed"));
        } else {
            // The caller's claim is not taken as it stands. The proof is made inside the
            // transaction that acts on it, and the payload and error texts below come from the
            // proof, not from the input.
            V2BudgetExhaustionProof const proof = TRY(prove_v2_budget_exhaustion_tx(tx, run, input, now));
            std::vector<OrchestrationStepAttempt> unscheduled;
            {
                // The subquery keeps the latest attempt of each node. With attempt 1 failed and
                // attempt 2 pending, just attempt 2 is looked at, and superseded attempts are left
                // alone.
                auto stmt = TRY(in_context(
                    tx.prepare(fmt::format(
                        "SELECT {} FROM orchestration_step_attempts attempt WHERE attempt.run_id = ?1 AND attempt.attempt "
                        "= (SELECT MAX(latest.attempt) FROM orchestration_step_attempts latest WHERE latest.run_id = "
                        "attempt.run_id AND latest.node_id = attempt.node_id) ORDER BY attempt.node_id",
                        kStepColumns)),
                    "Prepare V2 budget terminal step audit failed"));
                TRY_VOID(in_context(stmt.bind(1, run.id), "Read V2 budget terminal step audit failed"));
                // Steps that are pending or ready are picked for cancelling. Those in other
                // states, running ones included, keep their status here.
                for (auto& step : TRY(collect_rows(stmt, map_step, "Decode V2 budget terminal step audit failed")))
                    if (step.status == OrchestrationStepStatus::Pending || step.status == OrchestrationStepStatus::Ready)
                        unscheduled.push_back(std::move(step));
            }
            Json terminalized = Json::array();
            for (auto const& step : unscheduled) terminalized.push_back(step.node_id);
            Json payload = Json::object();
            // The duration scan accepts a recovering run by this version, the kind and the source
            // below, so a change to these values must be made there too.
            payload["authorityVersion"] = 1;
            payload["kind"] = proof.kind;
            payload["limit"] = number(proof.limit);
            payload["consumed"] = number(proof.consumed);
            payload["actual"] = number(proof.actual);
            payload["blockedStepId"] = proof.blocked_step_id ? Json(*proof.blocked_step_id) : Json(nullptr);
            payload["terminalizedStepIds"] = std::move(terminalized);
            payload["source"] = "backend_durable_budget";
            events.push_back(TRY(append_event_tx(tx, run.id, std::nullopt, "run.budget_exhausted", payload, now)));
            // The steps were collected before the first write, so this loop updates rows without a
            // read cursor open on the same table.
            for (auto const& step : unscheduled) {
                constexpr std::string_view context = "Terminalize unscheduled V2 budget step failed";
                auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_step_attempts SET status = 'cancelled', "
                                                      "error_message = ?1, finished_at = ?2, updated_at = ?2 WHERE id = "
                                                      "?3 AND status IN ('pending', 'ready')"),
                                           context));
                TRY_VOID(in_context(stmt.bind_all(proof.error, now, step.id), context));
                // The update repeats the status test in its WHERE clause. Any count other than 1
                // means the row no longer fits what was read, and the whole change is given up
                // before the commit.
                if (TRY(in_context(stmt.run(), context)) != 1)
                    return std::unexpected(database_error(context, "step lost its pending/ready fence"));
                Json changed = Json::object();
                changed["attempt"] = step.attempt;
                // This is the status as read before the update, so the event tells pending from
                // ready although the row now says cancelled.
                changed["from"] = std::string(as_str(step.status));
                changed["to"] = "cancelled";
                changed["sessionId"] = nullptr;
                changed["error"] = proof.error;
                changed["trigger"] = "run.budget_exhausted";
                events.push_back(TRY(append_event_tx(tx, run.id, step.node_id, "step.status_changed", changed, now)));
            }
            for (auto& event : TRY(cancel_pending_approvals_tx(
                     tx, run.id, nullptr, "Approval cancelled because the frozen orchestration budget was exhausted.", now)))
                events.push_back(std::move(event));
            {
                constexpr std::string_view context = "Fence exhausted V2 run failed";
                // Recovering is not an end state, so finished_at is cleared while the error is
                // already set. The status test guards against moving a run that is no longer
                // running.
                auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_runs SET status = 'recovering', error_message "
                                                      "= ?1, finished_at = NULL, updated_at = ?2 WHERE id = ?3 AND status "
                                                      "= 'running'"),
                                           context));
                TRY_VOID(in_context(stmt.bind_all(proof.error, now, run.id), context));
                if (TRY(in_context(stmt.run(), context)) != 1)
                    return std::unexpected(database_error(context, "run lost its running status fence"));
            }
            Json status = Json::object();
            status["from"] = "running";
            status["to"] = "recovering";
            status["error"] = proof.error;
            status["trigger"] = "run.budget_exhausted";
            events.push_back(TRY(append_event_tx(tx, run.id, std::nullopt, "run.status_changed", status, now)));
            TRY_VOID(transaction.commit("Commit V2 budget terminalization failed"));
        }
    }
    // The block above has released the lock and committed by now. The detail is a separate read,
    // so it can already show changes made after this transaction.
    OrchestrationRunDetail detail = TRY(get_orchestration_run(db, input.run_id));
    return std::pair{std::move(detail), std::move(events)};
}

// Recovering runs are judged by their stored event and running ones by the clock. A run that does
// not qualify is skipped, but a failed read or a malformed limit fails the whole scan.
Result<std::vector<TerminalizeV2BudgetInput>> expired_v2_duration_budget_inputs(Database& db,
                                                                                OrchestrationClock const& clock) {
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db, "Lock duration budget scan failed"));
    std::vector<OrchestrationRun> runs;
    {
        // The rows are gathered first and the statement is closed before the loop, which runs
        // further queries on the same connection.
        auto stmt = TRY(in_context(guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_runs WHERE status IN "
                                                                    "('running', 'recovering')",
                                                                    kRunColumns)),
                                   "Prepare duration budget scan failed"));
        runs = TRY(collect_rows(stmt, map_run, "Decode duration budget scan failed"));
    }
    // The scan reads through the rules' view of the connection; it writes nothing.
    auto reader = StoreTransaction::adopt(guard.conn());
    std::vector<TerminalizeV2BudgetInput> expired;
    for (OrchestrationRun const& run : runs) {
        if (!TRY(orchestration_run_is_v2(run))) continue;
        if (run.status == OrchestrationRunStatus::Recovering) {
            // The deadline is not computed again for a recovering run. Its journaled event must
            // show that duration was the cause, since a run can be recovering for other reasons.
            auto payload = TRY(latest_exhaustion_tx(reader.tx(), run.id, "Read recovering duration budget authority failed"));
            if (!payload || !payload->is_object()) continue;
            Json const* version = json_member(*payload, "authorityVersion");
            Json const* kind = json_member(*payload, "kind");
            Json const* source = json_member(*payload, "source");
            if (!version || !version->is_number_integer() || *version != 1 || !kind || *kind != "duration" || !source ||
                *source != "backend_durable_budget")
                continue;
            Json const* blocked = json_member(*payload, "blockedStepId");
            std::optional<std::string> blocked_step;
            if (blocked && !blocked->is_null()) {
                // Null or a missing member means that no step was blocked. A value that is not a
                // string, or is blank, makes the event unusable, and the run is skipped.
                if (!blocked->is_string() || trim(blocked->get<std::string>()).empty()) continue;
                blocked_step = std::string(trim(blocked->get<std::string>()));
            }
            // Passing on the stored step is what makes the preparation see a repeat, as it
            // compares both the kind and the step.
            expired.push_back({run.id, "duration", std::move(blocked_step)});
            continue;
        }
        auto limit = TRY(v2_budget_i64(json_member(run.budget, "maxDurationMs"), "maxDurationMs"));
        if (!limit) continue;
        std::int64_t deadline = 0;
        // With a start at 1000 and a limit of 500 the deadline is 1500: at 1499 the run is left
        // out, at 1500 it is reported. A missing start or a sum beyond 64 bits also counts as
        // expired, and the order of the tests keeps deadline from being used in those cases.
        if (!run.started_at || __builtin_add_overflow(*run.started_at, *limit, &deadline) || now >= deadline)
            expired.push_back({run.id, "duration", std::nullopt});
    }
    return expired;
}

// An empty answer means that no deadline applies; a refusal is an error. The status, attempt and
// admission checks come before the limit is looked at, so they also hold for version-2 runs
// without a duration limit.
Result<std::optional<std::int64_t>> validate_v2_prompt_budget_dispatch(Database& db, std::string_view run_id,
                                                                       std::string_view step_id, std::int64_t attempt,
                                                                       OrchestrationClock const& clock) {
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    std::int64_t const now = clock();
    // One statement reads what the fence decides on, as one snapshot: the run
    // without its policy and with only the plan's "schemaVersion" (absent
    // stays absent), the requested attempt's status and budget admission,
    // and the step's latest attempt number.
    static std::string const sql = fmt::format(
        "SELECT {}, plan_json -> '$.schemaVersion', (SELECT status FROM orchestration_step_attempts WHERE run_id = "
        "?1 AND node_id = ?2 AND attempt = ?3), (SELECT budget_admitted_at IS NOT NULL FROM "
        "orchestration_step_attempts WHERE run_id = ?1 AND node_id = ?2 AND attempt = ?3), (SELECT MAX(attempt) FROM "
        "orchestration_step_attempts WHERE run_id = ?1 AND node_id = ?2) FROM orchestration_runs WHERE id = ?1",
        narrowed_columns(kRunColumns, {{"plan_json", "'{}'"}, {"policy_json", "'{}'"}}));
    // The run's columns fill indexes 0 to 16 and the four extra expressions follow in SELECT
    // order. A column added to kRunColumns or a reordered expression must be matched here.
    enum Column { kVersion = 17, kRequestedStatus, kRequestedAdmitted, kLatestAttempt };
    constexpr std::string_view context = "Read V2 prompt budget fence failed";
    auto guard = TRY(lock_orchestration(db, "Lock V2 prompt budget fence failed"));
    auto stmt = TRY(in_context(guard.conn().prepare_cached(sql), context));
    TRY_VOID(in_context(stmt.bind(1, run_id), context));
    TRY_VOID(in_context(stmt.bind(2, step_id), context));
    TRY_VOID(in_context(stmt.bind(3, attempt), context));
    if (!TRY(in_context(stmt.step(), context)))
        return std::unexpected(invalid_input(fmt::format("run {} does not exist", run_id)));
    OrchestrationRun run = TRY(in_context(map_run(stmt), context));
    // The plan was read as an empty object, so the version has to be put back before the version-2
    // test. The -> operator yields JSON text, hence the parse, and SQL NULL when the member is
    // absent.
    if (!stmt.column_is_null(kVersion)) run.plan["schemaVersion"] = TRY(in_context(parse_json(stmt, kVersion), context));
    if (!TRY(orchestration_run_is_v2(run))) return std::optional<std::int64_t>();
    if (run.status != OrchestrationRunStatus::Running)
        return std::unexpected(
            invalid_input(fmt::format("V2 prompt dispatch requires a running run, found {}", as_str(run.status))));
    // The subquery gives NULL when there is no such attempt. This must be settled before the
    // status and admission columns are read as values.
    if (stmt.column_is_null(kRequestedStatus))
        return std::unexpected(
            invalid_input(fmt::format("step {} attempt {} does not exist in run {}", step_id, attempt, run_id)));
    // Once attempt 2 exists, a prompt for attempt 1 is refused even if its row still says running.
    if (stmt.column_int64(kLatestAttempt) != attempt ||
        stmt.column_text(kRequestedStatus) != as_str(OrchestrationStepStatus::Running))
        return std::unexpected(invalid_input(
            fmt::format("V2 prompt dispatch attempt {} is not the latest running attempt for {}", attempt, step_id)));
    // The attempt is known to exist here, so the column holds 0 or 1, and 0 means
    // budget_admitted_at was never set.
    if (stmt.column_int64(kRequestedAdmitted) == 0)
        return std::unexpected(invalid_input(
            fmt::format("V2 prompt dispatch attempt {} for {} has no durable budget admission", attempt, step_id)));
    auto limit = TRY(v2_budget_i64(json_member(run.budget, "maxDurationMs"), "maxDurationMs"));
    if (!limit) return std::optional<std::int64_t>();
    // Unlike the scan, which reports such a run as expired, this check answers a missing start or
    // an overflowing deadline with an error of its own.
    if (!run.started_at)
        return std::unexpected(invalid_input("V2 prompt dispatch has no durable duration-budget start time"));
    std::int64_t deadline = 0;
    if (__builtin_add_overflow(*run.started_at, *limit, &deadline))
        return std::unexpected(invalid_input("V2 duration budget deadline exceeds the durable timestamp range"));
    if (now >= deadline)
        return std::unexpected(invalid_input(
            fmt::format("V2 prompt dispatch denied because run {} reached its backend duration deadline", run_id)));
    // The answer is a point in time on the clock's scale, not the time that is left.
    return std::optional(deadline);
}

}  // namespace ravel::orchestration
