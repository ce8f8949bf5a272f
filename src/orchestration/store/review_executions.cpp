/*
 * Keeps one durable execution record per review key: run, step, attempt, gate, both commits and
 * target branch. Authorization inserts it as reserved, dispatch stamps a time on it, and
 * completion or failure ends it. Every change to an execution demands status 'reserved', so the
 * first terminal outcome stands and a late writer gets an error or false. The session's marker in
 * orchestration_managed_sessions is a second record of the same work: cancellation and stale
 * recovery update both in one transaction, while normal completion leaves the marker to a separate
 * settling call.
 */
#include "orchestration/store/review_executions.h"

#include <fmt/format.h>

#include "core/random.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/rules/approvals.h"
#include "orchestration/rules/command_gate.h"
#include "orchestration/rules/journal.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

// The order is bound to the column indexes in reserved_row; change both together.
constexpr std::string_view kReservedColumns =
    "execution_id, run_id, step_id, attempt, session_id, created_at, dispatched_at";

// Reads the current row by position, so it fits only a statement that selects kReservedColumns and
// has just stepped onto a row. The last field stays empty while no dispatch is recorded.
OrchestrationReservedReviewExecution reserved_row(sqlite::Statement const& row) {
    return {row.column_text(0), row.column_text(1), row.column_text(2), row.column_int64(3),
            row.column_text(4), row.column_int64(5), row.column_optional_int64(6)};
}

// Refuses an incomplete key before any lock or SQL. The session id is optional because a lookup by
// key has none to give, whereas authorization must store one. Attempts count from 1, so 0 is
// refused.
Result<void> check_key(ReviewKey const& key, std::optional<std::string_view> session_id) {
    TRY_VOID(non_empty(key.run_id, "runId"));
    TRY_VOID(non_empty(key.step_id, "stepId"));
    TRY_VOID(non_empty(key.gate_id, "gateId"));
    if (session_id) TRY_VOID(non_empty(*session_id, "sessionId"));
    TRY_VOID(non_empty(key.source_sha, "sourceSha"));
    TRY_VOID(non_empty(key.target_sha, "targetSha"));
    TRY_VOID(non_empty(key.target_branch, "targetBranch"));
    if (key.attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    return {};
}

// Runs one UPDATE under the lock and returns the number of changed rows; the values bind to ?1, ?2
// and so on in the order given. It opens no transaction, since a single SQLite statement is atomic
// by itself. Zero changed rows is not an error here: each caller has to compare the count with 1
// to learn whether its WHERE clause still held.
Result<int> single_update(Database& db, std::string_view lock_context, std::string_view context, std::string_view sql,
                          auto const&... values) {
    auto guard = TRY(lock_orchestration(db, lock_context));
    auto stmt = TRY(in_context(guard.conn().prepare(sql), context));
    TRY_VOID(in_context(stmt.bind_all(values...), context));
    return in_context(stmt.run(), context);
}

}  // namespace

// Returns either a new execution id, meaning the caller must run the review, or the stored result
// of a completed one, but not both. The first call for a key reserves a row and returns its id;
// after completion the same key returns the saved JSON and no id. A different source_sha or
// target_sha is a different key and gets its own row. The session id is stored but not compared,
// so another session asking for the same key also receives the saved result.
Result<OrchestrationReviewAuthorization> authorize_orchestration_review_execution(
    Database& db, ReviewKey const& key, std::string_view session_id, OrchestrationClock const& clock,
    std::optional<std::string_view> snapshot_path) {
    TRY_VOID(check_key(key, session_id));
    auto guard = TRY(lock_orchestration(db, "Lock orchestration review authorization failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin orchestration review authorization failed"));
    OrchestrationTx& tx = transaction.tx();
    // Ownership, the review's place in the plan and its dependencies are checked before the
    // lookup, so even a stored result is handed out only while the attempt still passes these
    // checks.
    TRY_VOID(validate_command_gate_owner_tx(tx, key.run_id, key.step_id, key.attempt, clock()));
    OrchestrationRun const run = TRY(read_run_tx(tx, key.run_id));
    // The frontier check also yields the gate's producers, which the readiness check on the next
    // line needs.
    GateAdjacency const producers = TRY(validate_private_premerge_review_frontier(run, key.step_id, key.gate_id));
    TRY_VOID(validate_gate_dependencies_ready_tx(tx, key.run_id, key.step_id, key.gate_id, producers));
    // Copied out of the statement so that they outlive its scope. An empty status afterwards means
    // that the key has no row.
    std::optional<std::string> status, result_text, error;
    {
        constexpr std::string_view context = "Read durable review execution failed";
        auto stmt = TRY(in_context(
            tx.prepare("SELECT execution_id, status, result_json, error_message FROM orchestration_review_executions "
                       "WHERE run_id = ?1 AND step_id = ?2 AND attempt = ?3 AND gate_id = ?4 AND source_sha = ?5 AND "
                       "target_sha = ?6 AND target_branch = ?7"),
            context));
        TRY_VOID(in_context(stmt.bind_all(key.run_id, key.step_id, key.attempt, key.gate_id, key.source_sha,
                                          key.target_sha, key.target_branch),
                            context));
        if (TRY(in_context(stmt.step(), context))) {
            status = stmt.column_text(1);
            result_text = stmt.column_optional_text(2);
            error = stmt.column_optional_text(3);
        }
    }
    if (!status) {
        // The clock is read again and ownership is checked against this reading, the same value
        // that goes into created_at. The reservation is therefore never stamped with a time at
        // which the owner check was not made.
        std::int64_t const now = clock();
        TRY_VOID(validate_command_gate_owner_tx(tx, key.run_id, key.step_id, key.attempt, now));
        // The id is generated here and not derived from the key; later calls must present it to
        // dispatch, complete or fail this execution.
        std::string const execution_id = uuid_v4();
        {
            constexpr std::string_view context = "Reserve durable review execution failed";
            auto stmt = TRY(in_context(
                tx.prepare("INSERT INTO orchestration_review_executions (execution_id, run_id, step_id, attempt, "
                           "gate_id, session_id, source_sha, target_sha, target_branch, status, created_at, "
                           "snapshot_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, 'reserved', ?10, ?11)"),
                context));
            TRY_VOID(in_context(stmt.bind_all(execution_id, key.run_id, key.step_id, key.attempt, key.gate_id,
                                              session_id, key.source_sha, key.target_sha, key.target_branch, now,
                                              snapshot_path),
                                context));
            TRY_VOID(in_context(stmt.run(), context));
        }
        // The id is returned only after the commit succeeded, so a caller never holds an id for a
        // reservation that was not stored. This is the only branch that commits, as the ones below
        // insert nothing.
        TRY_VOID(transaction.commit("Commit review execution reservation failed"));
        return OrchestrationReviewAuthorization{execution_id, std::nullopt};
    }
    // A failure uses up the key for good: the same commits, branch and attempt are refused from
    // then on, with the stored message in the error. A NULL message is replaced by a fixed text.
    if (*status == "failed")
        return std::unexpected(invalid_input(fmt::format("review gate was already consumed by a failed execution: {}",
                                                         error.value_or("unknown review failure"))));
    // A completed row must carry a parseable result. If the text is absent or malformed, the call
    // reports a database error and does not start a second review.
    if (*status == "completed") {
        if (!result_text)
            return std::unexpected(database_error("Decode durable review execution failed", "completed row has no result"));
        auto parsed = parse_json(*result_text);
        if (!parsed) return std::unexpected(database_error("Decode durable review execution result failed", parsed.error()));
        return OrchestrationReviewAuthorization{std::nullopt, std::move(*parsed)};
    }
    // Reached for a reserved row, and for any status not handled above. Someone may still be
    // running that review, so it is neither repeated nor taken over here.
    return std::unexpected(invalid_input("review gate has an unfinished execution; recovery must settle it before retry"));
}

// Matches the full key and only the status 'reserved'. An empty optional therefore means either
// that no row exists or that the execution has already ended; the two cannot be told apart from
// this answer.
Result<std::optional<OrchestrationReservedReviewExecution>> reserved_orchestration_review_execution(Database& db,
                                                                                                  ReviewKey const& key) {
    TRY_VOID(check_key(key, std::nullopt));
    auto guard = TRY(lock_orchestration(db, "Lock reserved review execution lookup failed"));
    constexpr std::string_view context = "Read reserved review execution failed";
    auto stmt = TRY(in_context(
        guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_review_executions WHERE run_id = ?1 AND step_id "
                                         "= ?2 AND attempt = ?3 AND gate_id = ?4 AND source_sha = ?5 AND target_sha = ?6 "
                                         "AND target_branch = ?7 AND status = 'reserved'",
                                         kReservedColumns)),
        context));
    TRY_VOID(in_context(stmt.bind_all(key.run_id, key.step_id, key.attempt, key.gate_id, key.source_sha, key.target_sha,
                                      key.target_branch),
                        context));
    if (!TRY(in_context(stmt.step(), context))) return std::optional<OrchestrationReservedReviewExecution>();
    return std::optional(reserved_row(stmt));
}

// Finds the reservation through its session when the caller does not know the review key. It is
// empty once the execution has completed or failed, even though the row still exists.
Result<std::optional<OrchestrationReservedReviewExecution>> reserved_orchestration_review_execution_for_session(
    Database& db, std::string_view session_id) {
    TRY_VOID(non_empty(session_id, "sessionId"));
    auto guard = TRY(lock_orchestration(db, "Lock reserved review execution session lookup failed"));
    constexpr std::string_view context = "Read reserved review execution by session failed";
    auto stmt = TRY(in_context(guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_review_executions WHERE "
                                                                "session_id = ?1 AND status = 'reserved'",
                                                                kReservedColumns)),
                               context));
    TRY_VOID(in_context(stmt.bind(1, session_id), context));
    if (!TRY(in_context(stmt.step(), context))) return std::optional<OrchestrationReservedReviewExecution>();
    return std::optional(reserved_row(stmt));
}

// Looks at rows of any status, so the snapshot can still be found after the review has ended. An
// empty optional means that the session has no execution, while a record with an empty path means
// that it has one without a recorded path.
Result<std::optional<RecordedReviewSnapshot>> recorded_review_snapshot(Database& db, std::string_view session_id) {
    TRY_VOID(non_empty(session_id, "sessionId"));
    auto guard = TRY(lock_orchestration(db, "Lock review snapshot path lookup failed"));
    constexpr std::string_view context = "Read review snapshot path failed";
    // The sort expression is 0 for a row with a path and 1 for a row without, so of one row of
    // each kind the one with the path is returned.
    auto stmt = TRY(in_context(guard.conn().prepare("SELECT source_sha, snapshot_path FROM "
                                                    "orchestration_review_executions WHERE session_id = ?1 ORDER BY "
                                                    "snapshot_path IS NULL LIMIT 1"),
                               context));
    TRY_VOID(in_context(stmt.bind(1, session_id), context));
    if (!TRY(in_context(stmt.step(), context))) return std::optional<RecordedReviewSnapshot>();
    return std::optional(RecordedReviewSnapshot{stmt.column_text(0), stmt.column_optional_text(1)});
}

// Finds the reservation by execution and session together, repeats the frontier and ownership
// checks, and stamps the dispatch time, all in one transaction. The return value is the optional
// deadline that the ownership check produced. A caller should dispatch only after this has
// succeeded, because an error means that no stamp was committed by this call.
Result<std::optional<std::int64_t>> mark_orchestration_review_execution_dispatched(Database& db,
                                                                                   std::string_view execution_id,
                                                                                   std::string_view session_id,
                                                                                   OrchestrationClock const& clock) {
    TRY_VOID(non_empty(execution_id, "executionId"));
    TRY_VOID(non_empty(session_id, "sessionId"));
    auto guard = TRY(lock_orchestration(db, "Lock review execution dispatch failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin review execution dispatch failed"));
    OrchestrationTx& tx = transaction.tx();
    // Shared by the read and the update, so both report a lost reservation with the same text.
    constexpr std::string_view lost = "review execution reservation is no longer dispatchable by this session";
    // The owner is taken from the stored row and not from the caller, so the checks below apply to
    // the attempt for which the review was reserved.
    std::string run_id, step_id, gate_id;
    std::int64_t attempt = 0;
    {
        constexpr std::string_view context = "Read review dispatch ownership failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT run_id, step_id, attempt, gate_id FROM "
                                              "orchestration_review_executions WHERE execution_id = ?1 AND session_id = "
                                              "?2 AND status = 'reserved'"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(execution_id, session_id), context));
        if (!TRY(in_context(stmt.step(), context))) return std::unexpected(invalid_input(lost));
        run_id = stmt.column_text(0);
        step_id = stmt.column_text(1);
        attempt = stmt.column_int64(2);
        gate_id = stmt.column_text(3);
    }
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    TRY_VOID(validate_private_premerge_review_frontier(run, step_id, gate_id));
    // One reading serves both the ownership check and the stamp.
    std::int64_t const now = clock();
    auto deadline = TRY(validate_command_gate_owner_tx(tx, run_id, step_id, attempt, now));
    {
        constexpr std::string_view context = "Mark durable review dispatch failed";
        // COALESCE keeps the first stamp: dispatched at 100 and marked again at 250, the row still
        // says 100. A repeat thus succeeds and changes no time, and SQLite still counts the
        // matched row as changed, which the test for 1 below relies on.
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_review_executions SET dispatched_at = COALESCE("
                                              "dispatched_at, ?1) WHERE execution_id = ?2 AND session_id = ?3 AND status "
                                              "= 'reserved'"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(now, execution_id, session_id), context));
        if (TRY(in_context(stmt.run(), context)) != 1) return std::unexpected(invalid_input(lost));
    }
    // Ownership check and stamp become durable together; the deadline is handed out only after
    // that.
    TRY_VOID(transaction.commit("Commit review execution dispatch failed"));
    return deadline;
}

// Takes back a dispatch stamp while leaving the row reserved, so the same session can mark it
// again and then gets a new time. Unlike marking, this is not repeatable: a second call finds
// dispatched_at already NULL, changes no row and returns an error.
Result<void> clear_orchestration_review_execution_dispatch_intent(Database& db, std::string_view execution_id,
                                                                  std::string_view session_id) {
    TRY_VOID(non_empty(execution_id, "executionId"));
    TRY_VOID(non_empty(session_id, "sessionId"));
    int const changed = TRY(single_update(db, "Lock review dispatch-intent release failed",
                                          "Release review dispatch intent failed",
                                          "UPDATE orchestration_review_executions SET dispatched_at = NULL WHERE "
                                          "execution_id = ?1 AND session_id = ?2 AND status = 'reserved' AND "
                                          "dispatched_at IS NOT NULL",
                                          execution_id, session_id));
    if (changed != 1) return std::unexpected(invalid_input("review dispatch intent is no longer releasable by this session"));
    return {};
}

// Stores the result and the terminal status in one UPDATE, so a row does not become completed here
// without its result. It asks for no session and no earlier dispatch stamp, only for a row that is
// still reserved. The session's managed marker stays untouched;
// settle_completed_private_review_managed_session settles it afterwards.
Result<void> complete_orchestration_review_execution(Database& db, std::string_view execution_id, Json const& result,
                                                     OrchestrationClock const& clock) {
    TRY_VOID(non_empty(execution_id, "executionId"));
    // Serialized before the lock is taken, so a result that cannot be encoded leaves the
    // reservation as it was.
    std::string const text = TRY(json_string(result, "review gate result"));
    int const changed = TRY(single_update(db, "Lock review execution completion failed",
                                          "Complete durable review execution failed",
                                          "UPDATE orchestration_review_executions SET status = 'completed', result_json "
                                          "= ?1, completed_at = ?2 WHERE execution_id = ?3 AND status = 'reserved'",
                                          text, clock(), execution_id));
    // No row changed when the id is unknown or the execution has already ended. A second
    // completion is therefore an error and cannot overwrite the first result.
    if (changed != 1) return std::unexpected(invalid_input("review execution reservation is no longer pending completion"));
    return {};
}

// Ends a reserved execution as failed and, like completion, does not touch the managed marker. The
// message must not be empty, since authorization later quotes it when it refuses the same key. The
// result is optional and stored as NULL when absent; a failed row may keep one, but authorization
// does not return it.
Result<void> fail_orchestration_review_execution_inner(Database& db, std::string_view execution_id,
                                                       std::string_view error_message,
                                                       std::optional<std::string> const& result_json,
                                                       OrchestrationClock const& clock) {
    TRY_VOID(non_empty(execution_id, "executionId"));
    TRY_VOID(non_empty(error_message, "errorMessage"));
    int const changed = TRY(single_update(db, "Lock review execution failure failed", "Fail durable review execution failed",
                                          "UPDATE orchestration_review_executions SET status = 'failed', result_json = "
                                          "?1, error_message = ?2, completed_at = ?3 WHERE execution_id = ?4 AND status "
                                          "= 'reserved'",
                                          result_json, error_message, clock(), execution_id));
    if (changed != 1) return std::unexpected(invalid_input("review execution reservation is no longer pending failure"));
    return {};
}

// Answers whether the execution has ended: true for failed or completed, false while it is
// reserved. An execution that is not bound to this session is an error and not false, so a wrong
// pair of ids cannot pass for a review that is still running.
Result<bool> prove_terminal_orchestration_review_execution_exact(Database& db, std::string_view execution_id,
                                                                 std::string_view session_id) {
    TRY_VOID(non_empty(execution_id, "executionId"));
    TRY_VOID(non_empty(session_id, "sessionId"));
    auto guard = TRY(lock_orchestration(db, "Lock terminal review execution proof failed"));
    constexpr std::string_view context = "Read terminal review execution proof failed";
    auto stmt = TRY(in_context(guard.conn().prepare("SELECT status, result_json FROM orchestration_review_executions "
                                                    "WHERE execution_id = ?1 AND session_id = ?2"),
                               context));
    TRY_VOID(in_context(stmt.bind_all(execution_id, session_id), context));
    if (!TRY(in_context(stmt.step(), context)))
        return std::unexpected(invalid_input(
            fmt::format("review execution {} is not bound to private session {}", execution_id, session_id)));
    std::string const status = stmt.column_text(0);
    if (status == "failed") return true;
    if (status == "reserved") return false;
    // Completion counts as proven only with a stored result; a completed row without one is
    // reported as an error.
    if (status == "completed") {
        if (stmt.column_is_null(1))
            return std::unexpected(
                invalid_input(fmt::format("completed review execution {} has no durable result", execution_id)));
        return true;
    }
    // An unknown status is refused instead of being guessed to be terminal or pending.
    return std::unexpected(
        invalid_input(fmt::format("review execution {} has unsupported status {}", execution_id, status)));
}

// Covers all runs, not just one. Ties in created_at are broken by execution_id, so repeated calls
// list the rows in the same order. An error while stepping discards the rows read so far.
Result<std::vector<OrchestrationReservedReviewExecution>> list_reserved_orchestration_review_executions(Database& db) {
    auto guard = TRY(lock_orchestration(db, "Lock reserved review execution list failed"));
    auto stmt = TRY(in_context(guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_review_executions WHERE "
                                                                "status = 'reserved' ORDER BY created_at, execution_id",
                                                                kReservedColumns)),
                               "Prepare reserved review execution list failed"));
    std::vector<OrchestrationReservedReviewExecution> list;
    while (TRY(in_context(stmt.step(), "Decode reserved review execution list failed"))) list.push_back(reserved_row(stmt));
    return list;
}

// Brings a cancelled session's execution and marker to their final state together. A reserved
// execution becomes failed and its marker is settled; a failed or completed one keeps its status
// and only the marker is settled. A repeat finds the marker settled and returns the same status
// without writing. For a reserved row the first call returns "failed" with
// failed_reserved_execution true, and the second returns "failed" with it false. The result is
// empty when the session has no execution at all.
Result<std::optional<OrchestrationPrivateReviewTerminalSettlement>> reconcile_private_review_cancellation_exact(
    Database& db, std::string_view session_id, std::string_view run_id, std::string_view step_id,
    std::int64_t attempt, std::string_view error_message, OrchestrationClock const& clock) {
    using Settlement = std::optional<OrchestrationPrivateReviewTerminalSettlement>;
    TRY_VOID(non_empty(session_id, "sessionId"));
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    TRY_VOID(non_empty(error_message, "errorMessage"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    auto guard = TRY(lock_orchestration(db, "Lock private review cancellation reconciliation failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin private review cancellation reconciliation failed"));
    OrchestrationTx& tx = transaction.tx();
    // Holds only whether a result exists, so the possibly large JSON text is not loaded.
    struct Row {
        std::string execution_id, run_id, step_id;
        std::int64_t attempt;
        std::string status;
        bool has_result;
        std::optional<std::int64_t> dispatched_at;
    };
    std::vector<Row> rows;
    {
        // Two rows are enough to tell a unique execution from an ambiguous one, hence the LIMIT.
        auto stmt = TRY(in_context(
            tx.prepare("SELECT execution_id, run_id, step_id, attempt, status, result_json IS NOT NULL, dispatched_at "
                       "FROM orchestration_review_executions WHERE session_id = ?1 ORDER BY created_at, execution_id "
                       "LIMIT 2"),
            "Prepare private review cancellation execution lookup failed"));
        TRY_VOID(in_context(stmt.bind(1, session_id), "Read private review cancellation execution lookup failed"));
        while (TRY(in_context(stmt.step(), "Decode private review cancellation execution lookup failed")))
            rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_int64(3),
                            stmt.column_text(4), stmt.column_int64(5) != 0, stmt.column_optional_int64(6)});
    }
    // With several executions it would be unclear which one to fail, so nothing is changed.
    if (rows.size() > 1)
        return std::unexpected(invalid_input(
            fmt::format("private review session {} is bound to multiple durable executions", session_id)));
    // Without an execution the marker is not looked at either, so a marker that the session may
    // have stays as it is.
    if (rows.empty()) {
        TRY_VOID(transaction.commit("Commit empty private review cancellation reconciliation failed"));
        return Settlement();
    }
    Row const& row = rows.front();
    // The caller's run, step and attempt must match the stored ones exactly, so a session id alone
    // does not suffice to end another attempt's review.
    if (row.run_id != run_id || row.step_id != step_id || row.attempt != attempt)
        return std::unexpected(invalid_input(fmt::format("private review session {} is not owned by {}/{}/{}", session_id,
                                                         run_id, step_id, attempt)));
    // This check and the next come before any write, so a row in an inconsistent or unknown state
    // is left exactly as found.
    if (row.status == "completed" && !row.has_result)
        return std::unexpected(invalid_input(
            fmt::format("completed private review execution {} has no durable result", row.execution_id)));
    if (row.status != "reserved" && row.status != "failed" && row.status != "completed")
        return std::unexpected(invalid_input(
            fmt::format("private review execution {} has unsupported status {}", row.execution_id, row.status)));
    bool settled = false;
    {
        constexpr std::string_view context = "Read private review cancellation managed marker failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT run_id, step_id, attempt, purpose, settled_at FROM "
                                              "orchestration_managed_sessions WHERE session_id = ?1"),
                                   context));
        TRY_VOID(in_context(stmt.bind(1, session_id), context));
        // An execution without a marker is refused and not repaired, even if the execution has
        // already ended.
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(
                invalid_input(fmt::format("private review session {} has no durable managed marker", session_id)));
        // The marker must name the same owner as the execution and have the purpose
        // private_review; a session kept for another purpose is not settled here.
        if (stmt.column_text(0) != run_id || stmt.column_text(1) != step_id || stmt.column_int64(2) != attempt ||
            stmt.column_text(3) != "private_review")
            return std::unexpected(invalid_input(fmt::format(
                "private review session {} does not own the exact durable private_review marker", session_id)));
        settled = !stmt.column_is_null(4);
    }
    // Starts from the state as read. dispatched_at is not changed below, so the caller can still
    // see whether the review had been dispatched before it was cancelled.
    OrchestrationPrivateReviewTerminalSettlement settlement{row.execution_id, row.status, row.dispatched_at, false};
    // A settled marker means that the work was already finished. Its original settled_at is kept,
    // and only the stored outcome is reported.
    if (settled) {
        // The marker should be settled only once the execution has ended, so this combination is
        // reported as an error and the reserved row stays reserved.
        if (row.status == "reserved")
            return std::unexpected(invalid_input(
                fmt::format("private review session {} has a settled marker but a reserved execution", session_id)));
        TRY_VOID(transaction.commit("Commit idempotent private review cancellation reconciliation failed"));
        return Settlement(std::move(settlement));
    }
    // One reading for both updates, so completed_at and settled_at are equal when this call fails
    // the execution.
    std::int64_t const now = clock();
    if (row.status == "reserved") {
        constexpr std::string_view context = "Fail exact private review execution during cancellation failed";
        // The WHERE clause repeats the owner and the status verified above, so the write hits only
        // that very row. result_json is left alone.
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_review_executions SET status = 'failed', "
                                              "error_message = ?1, completed_at = ?2 WHERE execution_id = ?3 AND "
                                              "session_id = ?4 AND run_id = ?5 AND step_id = ?6 AND attempt = ?7 AND "
                                              "status = 'reserved'"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(error_message, now, row.execution_id, session_id, run_id, step_id, attempt),
                            context));
        int const changed = TRY(in_context(stmt.run(), context));
        // The row was read as reserved in this same transaction, so any count but 1 is a database
        // error and not a lost race. Returning here skips the commit.
        if (changed != 1)
            return std::unexpected(database_error(context, fmt::format("expected one changed row, found {}", changed)));
        // Updates the answer to match the row just written; the flag tells the caller that this
        // call, and not an earlier one, ended the execution.
        settlement.status = "failed";
        settlement.failed_reserved_execution = true;
    }
    {
        constexpr std::string_view context = "Settle exact private review marker during cancellation failed";
        // Runs for all three statuses, since the marker was found unsettled. A failed or completed
        // execution can reach this point when it ended without its marker being settled.
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_managed_sessions SET settled_at = ?1 WHERE "
                                              "session_id = ?2 AND run_id = ?3 AND step_id = ?4 AND attempt = ?5 AND "
                                              "purpose = 'private_review' AND settled_at IS NULL"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(now, session_id, run_id, step_id, attempt), context));
        int const changed = TRY(in_context(stmt.run(), context));
        // Returning before the commit means that the execution is not left failed beside an
        // unsettled marker.
        if (changed != 1)
            return std::unexpected(database_error(context, fmt::format("expected one changed row, found {}", changed)));
    }
    TRY_VOID(transaction.commit("Commit private review cancellation reconciliation failed"));
    return Settlement(std::move(settlement));
}

// Fails a leftover reservation and settles its marker in one transaction. False means that there
// was nothing to recover: the pair of ids is unknown, the execution has ended, or it is newer than
// the cutoff. A marker that is missing, settled or owned by something else is an error, because
// then the two records disagree.
Result<bool> fail_reserved_review_and_settle_private_marker_exact(Database& db, std::string_view execution_id,
                                                                  std::string_view session_id,
                                                                  std::optional<std::int64_t> cutoff,
                                                                  std::string_view error_message,
                                                                  OrchestrationClock const& clock) {
    TRY_VOID(non_empty(execution_id, "executionId"));
    TRY_VOID(non_empty(session_id, "sessionId"));
    TRY_VOID(non_empty(error_message, "errorMessage"));
    auto guard = TRY(lock_orchestration(db, "Lock stale review execution recovery failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin stale review execution recovery failed"));
    OrchestrationTx& tx = transaction.tx();
    std::string run_id, step_id;
    std::int64_t attempt = 0;
    {
        constexpr std::string_view context = "Read stale review execution owner failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT run_id, step_id, attempt, status, created_at FROM "
                                              "orchestration_review_executions WHERE execution_id = ?1 AND session_id = ?2"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(execution_id, session_id), context));
        if (!TRY(in_context(stmt.step(), context))) return false;
        // The cutoff is inclusive: with 1000, a row created at 1000 is recovered and one created
        // at 1001 is left alone. Without a cutoff a reservation of any age qualifies.
        if (stmt.column_text(3) != "reserved" || (cutoff && stmt.column_int64(4) > *cutoff)) return false;
        run_id = stmt.column_text(0);
        step_id = stmt.column_text(1);
        attempt = stmt.column_int64(2);
    }
    {
        constexpr std::string_view context = "Read stale review managed marker failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT run_id, step_id, attempt, purpose, settled_at FROM "
                                              "orchestration_managed_sessions WHERE session_id = ?1"),
                                   context));
        TRY_VOID(in_context(stmt.bind(1, session_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(
                invalid_input(fmt::format("stale review session {} has no durable managed marker", session_id)));
        // Unlike the cancellation path, an already settled marker is refused here, because the
        // execution is known to be still reserved.
        if (stmt.column_text(0) != run_id || stmt.column_text(1) != step_id || stmt.column_int64(2) != attempt ||
            stmt.column_text(3) != "private_review" || !stmt.column_is_null(4))
            return std::unexpected(invalid_input(fmt::format(
                "stale review session {} does not own the exact active private_review marker", session_id)));
    }
    // Serves as both completed_at and settled_at.
    std::int64_t const now = clock();
    {
        constexpr std::string_view context = "Recover stale review execution failed";
        // Repeats the status and age tests from the read. An absent cutoff binds NULL to ?5, which
        // makes the first half of the OR true and switches the age test off.
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_review_executions SET status = 'failed', "
                                              "error_message = ?1, completed_at = ?2 WHERE execution_id = ?3 AND "
                                              "session_id = ?4 AND status = 'reserved' AND (?5 IS NULL OR created_at <= "
                                              "?5)"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(error_message, now, execution_id, session_id, cutoff), context));
        // No matching row is answered like the early exits above, with false and without a commit;
        // the marker has not been touched at this point.
        if (TRY(in_context(stmt.run(), context)) != 1) return false;
    }
    {
        constexpr std::string_view context = "Settle stale private review marker failed";
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_managed_sessions SET settled_at = ?1 WHERE "
                                              "session_id = ?2 AND run_id = ?3 AND step_id = ?4 AND attempt = ?5 AND "
                                              "purpose = 'private_review' AND settled_at IS NULL"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(now, session_id, run_id, step_id, attempt), context));
        int const changed = TRY(in_context(stmt.run(), context));
        // By now the execution has been updated within the transaction, so this must be an error:
        // leaving before the commit keeps the failure from being stored without its settled
        // marker.
        if (changed != 1)
            return std::unexpected(database_error(context, fmt::format("expected one changed row, found {}", changed)));
    }
    TRY_VOID(transaction.commit("Commit stale review recovery failed"));
    return true;
}

// Settles the marker of a review that completed but whose marker was left active. The proof of
// completion sits inside the UPDATE itself, so checking and writing cannot be separated and no
// explicit transaction is needed. With a reserved or failed execution, or one without a result,
// the EXISTS is false, no row changes and the answer is false. An already settled marker gives
// false as well, so repeating the call is harmless to the stored time.
Result<bool> settle_completed_private_review_managed_session(Database& db, std::string_view session_id,
                                                             std::string_view run_id, std::string_view step_id,
                                                             std::int64_t attempt, OrchestrationClock const& clock) {
    auto guard = TRY(lock_orchestration(db, "Lock completed private review recovery failed"));
    std::int64_t const now = clock();
    constexpr std::string_view context = "Recover completed private review session failed";
    // The parameters ?2 to ?5 are used for both the marker and the execution, which forces the two
    // to name the same session, run, step and attempt.
    auto stmt = TRY(in_context(
        guard.conn().prepare("UPDATE orchestration_managed_sessions SET settled_at = ?1 WHERE session_id = ?2 AND "
                             "run_id = ?3 AND step_id = ?4 AND attempt = ?5 AND purpose = 'private_review' AND "
                             "settled_at IS NULL AND EXISTS (SELECT 1 FROM orchestration_review_executions review WHERE "
                             "review.session_id = ?2 AND review.run_id = ?3 AND review.step_id = ?4 AND review.attempt = "
                             "?5 AND review.status = 'completed' AND review.result_json IS NOT NULL)"),
        context));
    TRY_VOID(in_context(stmt.bind_all(now, session_id, run_id, step_id, attempt), context));
    return TRY(in_context(stmt.run(), context)) == 1;
}

}  // namespace ravel::orchestration
