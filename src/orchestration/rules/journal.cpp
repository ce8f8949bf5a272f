/*
 * Runs the run, step, event, project key and approval statements on the transaction passed in,
 * with no commit or rollback here, so an error can come back after earlier statements have already
 * run. Database failures carry the label of the operation that failed, while an absent run or step
 * is reported as invalid input. Event numbering rests on the last_event_seq counter in the run
 * row, and approval cancellation appends its events through that same path. The active-run check
 * compares the stored project_key column alone, so a run whose key is still missing is not matched
 * until its key has been restored.
 */
#include "orchestration/rules/journal.h"

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/rows.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

Result<OrchestrationRun> read_run_tx(OrchestrationTx& tx, std::string_view run_id) {
    constexpr std::string_view context = "Read orchestration run failed";
    auto stmt = TRY(in_context(tx.prepare(fmt::format("SELECT {} FROM orchestration_runs WHERE id = ?1", kRunColumns)),
                               context));
    TRY_VOID(in_context(stmt.bind(1, run_id), context));
    // A step that yields no row is the caller's mistake and not a database fault, hence the
    // different error kind.
    if (!TRY(in_context(stmt.step(), context)))
        return std::unexpected(invalid_input(fmt::format("run {} does not exist", run_id)));
    return in_context(map_run(stmt), context);
}

Result<OrchestrationStepAttempt> read_step_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                                              std::optional<std::int64_t> attempt) {
    constexpr std::string_view context = "Read orchestration step failed";
    // Without an attempt the highest number wins: with attempts 1, 2 and 3 stored, the descending
    // order and the limit return attempt 3.
    std::string const sql =
        attempt ? fmt::format("SELECT {} FROM orchestration_step_attempts WHERE run_id = ?1 AND node_id = ?2 "
                              "AND attempt = ?3",
                              kStepColumns)
                : fmt::format("SELECT {} FROM orchestration_step_attempts WHERE run_id = ?1 AND node_id = ?2 "
                              "ORDER BY attempt DESC LIMIT 1",
                              kStepColumns);
    auto stmt = TRY(in_context(tx.prepare(sql), context));
    TRY_VOID(in_context(stmt.bind(1, run_id), context));
    TRY_VOID(in_context(stmt.bind(2, step_id), context));
    // The third parameter exists only in the exact-attempt query; the latest-attempt form has
    // nothing to bind it to.
    if (attempt) TRY_VOID(in_context(stmt.bind(3, *attempt), context));
    if (!TRY(in_context(stmt.step(), context))) {
        // The attempt is named only if the caller asked for one, so a failed latest-attempt lookup
        // means that the step has no attempts at all in this run.
        std::string const part = attempt ? fmt::format(" attempt {}", *attempt) : std::string();
        return std::unexpected(invalid_input(fmt::format("step {}{} does not exist in run {}", step_id, part, run_id)));
    }
    return in_context(map_step(stmt), context);
}

// Raises the counter, reads it back and inserts the row, in that order. The event type and payload
// are checked first, so input refused there uses up no sequence number.
Result<OrchestrationEvent> append_event_tx(OrchestrationTx& tx, std::string_view run_id,
                                           std::optional<std::string> const& step_id, std::string_view event_type,
                                           Json const& payload, std::int64_t now) {
    TRY_VOID(non_empty(event_type, "eventType"));
    std::string const payload_text = TRY(json_string(payload, "event payload"));
    {
        constexpr std::string_view context = "Allocate orchestration event sequence failed";
        // The update has to precede the read: with last_event_seq at 4 it stores 5, the read
        // returns 5 and the event gets 5. Reading first would give 4, the number already used by
        // the previous event. Zero changed rows means that the run does not exist.
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_runs SET last_event_seq = last_event_seq + 1, updated_at = ?1 "
                       "WHERE id = ?2"),
            context));
        TRY_VOID(in_context(stmt.bind_all(now, run_id), context));
        if (TRY(in_context(stmt.run(), context)) == 0)
            return std::unexpected(invalid_input(fmt::format("run {} does not exist", run_id)));
    }
    std::int64_t seq = 0;
    {
        constexpr std::string_view context = "Read orchestration event sequence failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT last_event_seq FROM orchestration_runs WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, run_id), context));
        // The update above has just matched this row, so its absence here is a database error and
        // not an unknown run.
        if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "Query returned no rows"));
        seq = stmt.column_int64(0);
    }
    {
        constexpr std::string_view context = "Insert orchestration event failed";
        auto stmt = TRY(in_context(tx.prepare("INSERT INTO orchestration_events (run_id, seq, step_id, event_type, "
                                              "payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(run_id, seq, step_id, event_type, payload_text, now), context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    // Built from the arguments and the new number without reading the row back, so its fields must
    // stay in step with the insert above.
    return OrchestrationEvent{std::string(run_id), seq, step_id, std::string(event_type), payload, now};
}

// Reads the column afresh instead of relying on the run record, and derives a key from
// project_path only if nothing usable is stored. An existing key is therefore kept even if the
// path would now produce a different one.
Result<std::string> ensure_run_project_key_tx(OrchestrationTx& tx, OrchestrationRun const& run) {
    std::optional<std::string> stored;
    {
        constexpr std::string_view context = "Read orchestration project key failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT project_key FROM orchestration_runs WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, run.id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format("run {} does not exist", run.id)));
        stored = stmt.column_optional_text(0);
    }
    // Trimming only decides whether the key is blank; the stored text is returned as it is,
    // surrounding spaces included.
    if (stored && !trim(*stored).empty()) return *stored;
    std::string key = TRY(orchestration_project_key(run.project_path));
    constexpr std::string_view context = "Restore orchestration project key failed";
    auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_runs SET project_key = ?1 WHERE id = ?2"), context));
    TRY_VOID(in_context(stmt.bind_all(key, run.id), context));
    TRY_VOID(in_context(stmt.run(), context));
    return key;
}

// Every status outside the three listed ones counts as active, so a new terminal status must be
// added to the query or its runs will keep blocking the project. The path serves the error message
// only.
Result<void> ensure_no_other_active_run_tx(OrchestrationTx& tx, std::string_view project_key,
                                           std::string_view project_path, std::optional<std::string_view> exclude) {
    constexpr std::string_view context = "Check active orchestration lease failed";
    // The ordering picks which run the error names when several match: the most recently updated
    // one.
    auto stmt = TRY(in_context(
        tx.prepare("SELECT id FROM orchestration_runs WHERE project_key = ?1 "
                   "AND status NOT IN ('succeeded', 'failed', 'cancelled') AND (?2 IS NULL OR id <> ?2) "
                   "ORDER BY updated_at DESC, created_at DESC, id DESC LIMIT 1"),
        context));
    TRY_VOID(in_context(stmt.bind(1, project_key), context));
    if (exclude) {
        TRY_VOID(in_context(stmt.bind(2, *exclude), context));
    } else {
        // A bound NULL makes the "?2 IS NULL" arm true, which turns the exclusion off and lets
        // every active run of the project count.
        TRY_VOID(in_context(stmt.bind(2, sqlite::Null{}), context));
    }
    if (!TRY(in_context(stmt.step(), context))) return {};
    return std::unexpected(invalid_input(
        fmt::format("project {} already has nonterminal orchestration {}", project_path, stmt.column_text(0))));
}

Result<std::vector<OrchestrationEvent>> cancel_pending_approvals_tx(OrchestrationTx& tx, std::string_view run_id,
                                                                    std::set<std::string> const* scope,
                                                                    std::string_view note, std::int64_t now) {
    // The rows are collected first and the select ends with its block, so the loop below does not
    // update the table while a query is still walking through it.
    std::vector<OrchestrationApproval> pending;
    {
        auto stmt = TRY(in_context(tx.prepare(fmt::format("SELECT {} FROM orchestration_approvals WHERE run_id = ?1 "
                                                          "AND status = 'pending' ORDER BY requested_at, id",
                                                          kApprovalColumns)),
                                   "Prepare pending approval cancellation failed"));
        TRY_VOID(in_context(stmt.bind(1, run_id), "Read pending approvals for cancellation failed"));
        constexpr std::string_view decode = "Decode pending approvals for cancellation failed";
        while (TRY(in_context(stmt.step(), decode))) pending.push_back(TRY(in_context(map_approval(stmt), decode)));
    }
    std::vector<OrchestrationEvent> events;
    for (OrchestrationApproval const& approval : pending) {
        // With a scope, an approval that belongs to no step is left pending, and an empty scope
        // cancels nothing. A null scope covers the whole run.
        if (scope && (!approval.step_id || !scope->contains(*approval.step_id))) continue;
        constexpr std::string_view context = "Cancel stale orchestration approval failed";
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_approvals SET status = 'cancelled', "
                                              "decided_at = ?1, decided_by = 'system', note = ?2 "
                                              "WHERE id = ?3 AND status = 'pending'"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(now, note, approval.id), context));
        // The update repeats the pending condition; if it changes no row, the approval was not
        // cancelled here, so it gets no event and is left out of the result.
        if (TRY(in_context(stmt.run(), context)) == 0) continue;
        Json payload = Json::object();
        payload["approvalId"] = approval.id;
        payload["status"] = "cancelled";
        // Missing values are written as explicit nulls, so the payload has the same keys for each
        // approval.
        payload["attempt"] = approval.attempt ? Json(*approval.attempt) : Json(nullptr);
        payload["snapshotSha"] = approval.snapshot_sha ? Json(*approval.snapshot_sha) : Json(nullptr);
        payload["automatic"] = true;
        payload["note"] = std::string(note);
        events.push_back(TRY(append_event_tx(tx, run_id, approval.step_id, "approval.resolved", payload, now)));
    }
    return events;
}

}  // namespace ravel::orchestration
