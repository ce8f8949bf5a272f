/*
 * Ties one approved command gate request to a single execution row, keyed by the hash of the
 * request. Authorization checks the owner, the plan and the approval, then either reserves the row
 * or answers from what an earlier execution left there. The caller keeps the returned hash and
 * later settles the row as completed or failed; recovery lists the rows still reserved and fails
 * them by hash and execution id. Each settling update demands the status reserved, so the first
 * one to land decides the outcome and later ones change nothing.
 */
#include "orchestration/store/command_executions.h"

#include <limits>

#include <fmt/format.h>

#include "orchestration/rows.h"
#include "orchestration/rules/approvals.h"
#include "orchestration/rules/command_gate.h"
#include "orchestration/rules/digests.h"
#include "orchestration/rules/journal.h"
#include "orchestration/values.h"
#include "storage/database.h"
#include "storage/startup_repairs.h"

namespace ravel::orchestration {

// Exactly one member of the answer is set: the hash when the caller now holds a fresh reservation
// and may run the command, or the stored result when the same request has already completed. All
// other outcomes are errors.
Result<OrchestrationCommandAuthorization> authorize_orchestration_command_execution(Database& db,
                                                                                    CommandGateRequest const& r,
                                                                                    OrchestrationClock const& clock) {
    // The fields are checked in this order and the first empty one is named in the error. The loop
    // covers all text fields of the request, so a new one needs an entry here.
    for (auto [value, label] : {std::pair{r.run_id, "runId"}, {r.step_id, "stepId"}, {r.binding_key, "bindingKey"},
                                {r.snapshot_sha, "snapshotSha"}, {r.approval_id, "approvalId"}, {r.cwd, "cwd"},
                                {r.command, "command"}, {r.execution_id, "executionId"}})
        TRY_VOID(non_empty(value, label));
    if (r.attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    // The request holds an unsigned 64-bit number, while SQLite integers are signed. Values above
    // 9223372036854775807 would not fit, and zero is refused as well.
    if (r.timeout_ms == 0 || r.timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(invalid_input("timeoutMs must fit the positive durable integer range"));
    // The hash and the approval comparison both use the canonical directory, so different
    // spellings that resolve to the same key count as the same request.
    auto canonical = storage::canonical_workspace_key(r.cwd);
    if (!canonical)
        return std::unexpected(
            invalid_input(fmt::format("cannot canonicalize command gate cwd: {}", canonical.error().message())));
    std::string const cwd = std::move(*canonical);
    // The execution id and the approval id are not part of the hash. A retry with a new execution
    // id therefore finds the row of the earlier one instead of reserving a second.
    std::string const hash = approval_binding_request_hash(
        {"tool", r.run_id, r.step_id, r.attempt, r.binding_key, r.snapshot_sha, r.command, std::string_view(cwd), r.timeout_ms});
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db, "Lock orchestration command authorization failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin orchestration command authorization failed"));
    OrchestrationTx& tx = transaction.tx();
    // The owner is checked inside the transaction that makes the reservation, so both rest on the
    // same state of the run and step. The deadline it yields is not needed here.
    TRY_VOID(validate_command_gate_owner_tx(tx, r.run_id, r.step_id, r.attempt, now));
    OrchestrationRun const run = TRY(read_run_tx(tx, r.run_id));
    // The plan is checked with the same values that went into the hash, apart from the run id,
    // which comes with the run itself.
    TRY_VOID(validate_bound_approval_plan_tx(
        tx, run, {r.step_id, r.attempt, "tool", r.binding_key, r.snapshot_sha, r.command, std::string_view(cwd), r.timeout_ms}));
    // Declared outside the block so that the row outlives its statement, which is closed before
    // the next queries.
    OrchestrationApproval approval;
    {
        constexpr std::string_view context = "Read command gate approval failed";
        auto stmt = TRY(in_context(
            tx.prepare(fmt::format("SELECT {} FROM orchestration_approvals WHERE id = ?1", kApprovalColumns)), context));
        TRY_VOID(in_context(stmt.bind(1, r.approval_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format("approval {} does not exist", r.approval_id)));
        approval = TRY(in_context(map_approval(stmt), context));
    }
    // The status is tested before the contents, so a pending or cancelled approval is reported as
    // such and not as a mismatch.
    if (approval.status != "approved")
        return std::unexpected(
            invalid_input(fmt::format("approval {} is {}, not approved", r.approval_id, approval.status)));
    // An approval id alone grants nothing: each field must equal the request, and the stored hash
    // must equal the one computed above. An approval for a timeout of 1000 does not cover the same
    // command with 2000.
    bool const exact = approval.kind == "tool" && approval.run_id == r.run_id && approval.step_id == r.step_id &&
                       approval.attempt == r.attempt && approval.binding_key == r.binding_key &&
                       approval.snapshot_sha == r.snapshot_sha && approval.command == r.command &&
                       approval.cwd == cwd && approval.timeout_ms == r.timeout_ms && approval.request_hash == hash;
    if (!exact)
        return std::unexpected(invalid_input(
            fmt::format("approval {} does not authorize this exact command gate request", r.approval_id)));
    // An empty status after the lookup means that no execution has used this request yet. The
    // values are copied out because the statement ends with the block.
    std::optional<std::string> status;
    std::optional<std::string> result_text;
    std::optional<std::string> error;
    {
        constexpr std::string_view context = "Read durable command execution failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT status, result_json, error_message FROM "
                                              "orchestration_command_executions WHERE request_hash = ?1"),
                                   context));
        TRY_VOID(in_context(stmt.bind(1, hash), context));
        if (TRY(in_context(stmt.step(), context))) {
            status = stmt.column_text(0);
            result_text = stmt.column_optional_text(1);
            error = stmt.column_optional_text(2);
        }
    }
    // The lookup and the insert run under one lock and in one transaction, so the row found
    // missing is still missing when it is reserved.
    if (!status) {
        constexpr std::string_view context = "Reserve durable command execution failed";
        auto stmt = TRY(in_context(
            tx.prepare("INSERT INTO orchestration_command_executions (request_hash, approval_id, run_id, step_id, "
                       "attempt, binding_key, execution_id, status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                       "'reserved', ?8)"),
            context));
        TRY_VOID(in_context(
            stmt.bind_all(hash, r.approval_id, r.run_id, r.step_id, r.attempt, r.binding_key, r.execution_id, now),
            context));
        TRY_VOID(in_context(stmt.run(), context));
        // Assigning an empty statement releases the insert before the commit; otherwise it would
        // stay alive until the end of the block.
        stmt = sqlite::Statement();
        // The reservation is committed before the hash is returned. If the process dies while the
        // command runs, the row stays reserved and recovery can find it.
        TRY_VOID(transaction.commit("Commit command execution reservation failed"));
        return OrchestrationCommandAuthorization{hash, std::nullopt};
    }
    // A failure uses up the grant for good: the same request hashes to the same row, so it is
    // refused again with the stored error.
    if (*status == "failed")
        return std::unexpected(invalid_input(fmt::format("command grant was already consumed by a failed execution: {}",
                                                         error.value_or("unknown execution failure"))));
    // A repeat of a completed request gets the stored result and the command is not run again. A
    // row without a result, or with one that does not parse, is reported as a database error.
    if (*status == "completed") {
        if (!result_text)
            return std::unexpected(database_error("Decode durable command execution failed", "completed row has no result"));
        auto parsed = parse_json(*result_text);
        if (!parsed) return std::unexpected(database_error("Decode durable command execution result failed", parsed.error()));
        return OrchestrationCommandAuthorization{std::nullopt, std::move(*parsed)};
    }
    // What remains is a reserved row. Whether its command had an effect is not known here, so the
    // request is refused until the row is settled.
    return std::unexpected(invalid_input("command grant has an unfinished execution; recovery must settle it before retry"));
}

// Runs the same owner check as the authorization but reserves nothing. It is a separate call
// because the run or step can change between the reservation and the start of the process.
Result<std::optional<std::int64_t>> validate_orchestration_command_gate_owner(Database& db, std::string_view run_id,
                                                                               std::string_view step_id,
                                                                               std::int64_t attempt,
                                                                               OrchestrationClock const& clock) {
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db, "Lock orchestration command gate fence failed"));
    // A deferred transaction takes no write lock at the start, and once reading has begun the
    // reads of the owner check see one snapshot.
    auto begun = guard.conn().execute_batch("BEGIN DEFERRED");
    if (!begun) return std::unexpected(database_error("Begin orchestration command gate fence failed", begun.error()));
    // The transaction was opened by hand above, so it is adopted rather than begun a second time.
    auto transaction = StoreTransaction::adopt(guard.conn());
    auto deadline = TRY(validate_command_gate_owner_tx(transaction.tx(), run_id, step_id, attempt, now));
    TRY_VOID(transaction.commit("Commit orchestration command gate fence failed"));
    return deadline;
}

namespace {

// One conditional terminal write of a reserved execution; the changed rows.
Result<int> settle_execution(Database& db, std::string_view lock_context, std::string_view context,
                             std::string_view sql, auto const&... values) {
    // The statement runs without an explicit transaction, so SQLite commits it by itself. The
    // count of changed rows tells the callers whether the row was still reserved.
    auto guard = TRY(lock_orchestration(db, lock_context));
    auto stmt = TRY(in_context(guard.conn().prepare(sql), context));
    TRY_VOID(in_context(stmt.bind_all(values...), context));
    return in_context(stmt.run(), context);
}

}  // namespace

// The result is turned into text before the database is touched, so one that cannot be serialized
// leaves the row reserved.
Result<void> complete_orchestration_command_execution(Database& db, std::string_view request_hash, Json const& result,
                                                      OrchestrationClock const& clock) {
    TRY_VOID(non_empty(request_hash, "requestHash"));
    std::string const text = TRY(json_string(result, "command gate result"));
    int const changed = TRY(settle_execution(db, "Lock command execution completion failed",
                                             "Complete durable command execution failed",
                                             "UPDATE orchestration_command_executions SET status = 'completed', "
                                             "result_json = ?1, completed_at = ?2 WHERE request_hash = ?3 AND status = "
                                             "'reserved'",
                                             text, clock(), request_hash));
    // Zero rows means that the hash is unknown or that the row was settled before, for example by
    // recovery. A second completion is thus an error, even with the same result.
    if (changed != 1)
        return std::unexpected(invalid_input("command execution reservation is no longer pending completion"));
    return {};
}

// The message is required because later requests with the same hash get it back as the reason for
// their refusal.
Result<void> fail_orchestration_command_execution(Database& db, std::string_view request_hash,
                                                  std::string_view error_message, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(request_hash, "requestHash"));
    TRY_VOID(non_empty(error_message, "errorMessage"));
    int const changed = TRY(settle_execution(db, "Lock command execution failure failed",
                                             "Fail durable command execution failed",
                                             "UPDATE orchestration_command_executions SET status = 'failed', "
                                             "error_message = ?1, completed_at = ?2 WHERE request_hash = ?3 AND status = "
                                             "'reserved'",
                                             error_message, clock(), request_hash));
    if (changed != 1) return std::unexpected(invalid_input("command execution reservation is no longer pending failure"));
    return {};
}

// The execution id is part of the condition, so a caller holding an outdated id cannot fail a row
// that belongs to another execution.
Result<bool> fail_interrupted_orchestration_command_execution_exact(Database& db, std::string_view request_hash,
                                                                    std::string_view execution_id,
                                                                    std::string_view error_message,
                                                                    OrchestrationClock const& clock) {
    TRY_VOID(non_empty(request_hash, "requestHash"));
    TRY_VOID(non_empty(execution_id, "executionId"));
    TRY_VOID(non_empty(error_message, "errorMessage"));
    int const changed = TRY(settle_execution(db, "Lock exact interrupted command execution failed",
                                             "Fail exact interrupted command execution failed",
                                             "UPDATE orchestration_command_executions SET status = 'failed', "
                                             "error_message = ?1, completed_at = ?2 WHERE request_hash = ?3 AND "
                                             "execution_id = ?4 AND status = 'reserved'",
                                             error_message, clock(), request_hash, execution_id));
    // Finding nothing to change is an ordinary answer here, not an error as in the two calls
    // above: the execution may have settled between the listing and this call.
    return changed == 1;
}

// The lock is released when the list is returned, so an entry may be settled before the caller
// acts on it. Each entry carries the hash and execution id that the exact failure call asks for.
Result<std::vector<OrchestrationReservedCommandExecution>> list_reserved_orchestration_command_executions(Database& db) {
    auto guard = TRY(lock_orchestration(db, "Lock reserved command execution lookup failed"));
    auto stmt = TRY(in_context(guard.conn().prepare("SELECT request_hash, execution_id, run_id, step_id, attempt FROM "
                                                    "orchestration_command_executions WHERE status = 'reserved' ORDER BY "
                                                    "created_at, request_hash"),
                               "Prepare reserved command execution lookup failed"));
    std::vector<OrchestrationReservedCommandExecution> list;
    // The columns are read by position, so the SELECT list and the members of the struct must keep
    // the same order.
    while (TRY(in_context(stmt.step(), "Decode reserved command execution lookup failed")))
        list.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3),
                        stmt.column_int64(4)});
    return list;
}

}  // namespace ravel::orchestration
