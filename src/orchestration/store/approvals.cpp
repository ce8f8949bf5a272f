/*
 * Stores approval requests and decisions, and gathers what is needed to confirm an approval
 * natively. A request is validated and normalised before the lock is taken, then checked against
 * the run, its latest attempt and, when bound, the frozen plan; it becomes a pending row plus a
 * journal event in one transaction. A decision moves that row from pending to approved or
 * rejected, again together with its event. The native subject repeats the run, attempt and plan
 * checks on the stored row, since the run may have moved on since the request.
 */
#include "orchestration/store/approvals.h"

#include <limits>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/rows.h"
#include "orchestration/rules/approvals.h"
#include "orchestration/rules/digests.h"
#include "orchestration/rules/journal.h"
#include "orchestration/store/rows_query.h"
#include "orchestration/values.h"
#include "storage/database.h"
#include "storage/startup_repairs.h"

namespace ravel::orchestration {

namespace {

// Absent stays absent, but blank text becomes an empty string, so callers must reject blank input
// first.
std::optional<std::string> trimmed(std::optional<std::string> const& text) {
    if (!text) return std::nullopt;
    return std::string(trim(*text));
}
// The view borrows the caller's string, which must outlive it.
std::optional<std::string_view> view(std::optional<std::string> const& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}
Json text_or_null(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

// Reads through the caller's transaction, so it also sees rows that transaction has just written.
// A missing row is reported as invalid input, while SQLite failures carry the caller's context
// text.
Result<OrchestrationApproval> read_approval_tx(OrchestrationTx& tx, std::string_view id, std::string_view context) {
    auto stmt = TRY(in_context(
        tx.prepare(fmt::format("SELECT {} FROM orchestration_approvals WHERE id = ?1", kApprovalColumns)), context));
    TRY_VOID(in_context(stmt.bind(1, id), context));
    if (!TRY(in_context(stmt.step(), context)))
        return std::unexpected(invalid_input(fmt::format("approval {} does not exist", id)));
    return in_context(map_approval(stmt), context);
}

// Dereferences the step, attempt and binding key unchecked, so the caller must have established
// all three. The result holds views into the approval, which has to stay alive while it is used.
BoundApprovalRequest bound_request(OrchestrationApproval const& a) {
    return {*a.step_id, *a.attempt, a.kind, *a.binding_key, view(a.snapshot_sha), view(a.command), view(a.cwd),
            a.timeout_ms};
}

}  // namespace

// Bound requests are idempotent: the same normalised request finds its stored row and returns it
// without a new event. Unbound requests have no hash to look up, so repeating one inserts another
// row unless the supplied id collides.
Result<std::pair<OrchestrationApproval, std::optional<OrchestrationEvent>>> request_orchestration_approval(
    Database& db, RequestOrchestrationApprovalInput const& in, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(in.kind, "approval kind"));
    TRY_VOID(non_empty(in.prompt, "approval prompt"));
    // Absent text does not count as blank; the fields tested with this are optional but must hold
    // something when given.
    auto blank = [](std::optional<std::string> const& text) { return text && trim(*text).empty(); };
    if (blank(in.step_id)) return std::unexpected(invalid_input("stepId must not be empty when provided"));
    if (in.attempt && *in.attempt < 1) return std::unexpected(invalid_input("approval attempt must be positive"));
    if (blank(in.snapshot_sha)) return std::unexpected(invalid_input("snapshotSha must not be blank when provided"));
    if (blank(in.binding_key)) return std::unexpected(invalid_input("bindingKey must not be blank when provided"));
    if (blank(in.command)) return std::unexpected(invalid_input("command must not be blank when provided"));
    if (blank(in.cwd)) return std::unexpected(invalid_input("cwd must not be blank when provided"));
    if (in.timeout_ms && *in.timeout_ms == 0) return std::unexpected(invalid_input("timeoutMs must be positive when provided"));
    // SQLite integers are signed 64-bit, so 9223372036854775807 is the largest timeout accepted.
    // This check is what makes the later cast lossless.
    if (in.timeout_ms && *in.timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(invalid_input("timeoutMs exceeds the durable integer range"));

    // From here on the trimmed copies are used for the checks, the hash and the row, so " tool "
    // and "tool" are the same kind. The command and the prompt are kept exactly as supplied.
    std::string const kind(trim(in.kind));
    std::optional<std::string> const step_id = trimmed(in.step_id);
    std::optional<std::string> const snapshot_sha = trimmed(in.snapshot_sha);
    std::optional<std::string> const binding_key = trimmed(in.binding_key);
    std::optional<std::string> cwd;
    // Canonicalised before hashing, so two spellings of a directory that resolve to one key also
    // count as the same request.
    if (in.cwd) {
        auto canonical = storage::canonical_workspace_key(trim(*in.cwd));
        if (!canonical)
            return std::unexpected(
                invalid_input(fmt::format("cannot canonicalize approval cwd: {}", canonical.error().message())));
        cwd = std::move(*canonical);
    }
    // Step and attempt come as a pair or not at all. With neither, the approval belongs to the run
    // as a whole.
    if (step_id && !in.attempt) return std::unexpected(invalid_input("attempt is required for a step-scoped approval"));
    if (in.attempt && !step_id)
        return std::unexpected(invalid_input("stepId is required when approval attempt is provided"));
    if (binding_key && (!step_id || !in.attempt))
        return std::unexpected(invalid_input("bound approvals require stepId and attempt"));
    // A snapshot is missing from this list on purpose of the rule: an unbound approval may name
    // one, but command, cwd and timeout need a binding key.
    if (!binding_key && (in.command || cwd || in.timeout_ms))
        return std::unexpected(invalid_input("bindingKey is required when command, cwd, or timeoutMs is provided"));
    if (kind == "tool" && (!binding_key || !snapshot_sha || !in.command || !cwd || !in.timeout_ms))
        return std::unexpected(
            invalid_input("tool approvals require bindingKey, snapshotSha, command, cwd, and timeoutMs"));
    // Stays empty for an unbound request and is then stored as null. The prompt is not part of the
    // hash, so a repeated bound request with a new prompt gets the stored approval with its old
    // prompt.
    std::optional<std::string> request_hash;
    if (binding_key)
        request_hash = approval_binding_request_hash({kind, in.run_id, view(step_id), in.attempt, *binding_key,
                                                      view(snapshot_sha), view(in.command), view(cwd), in.timeout_ms});
    // A blank id is treated like a missing one and replaced; any other id is used untrimmed.
    std::string const id = in.id && !trim(*in.id).empty() ? *in.id : uuid_v4();
    std::int64_t const now = clock();

    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin approval request failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, in.run_id));
    if (is_terminal(run.status)) return std::unexpected(invalid_input("a terminal run cannot request approval"));
    // An approval tied to an attempt that a later one has replaced must not be created; a
    // run-level request has nothing to check here.
    if (step_id && in.attempt) TRY_VOID(validate_latest_approval_attempt_tx(tx, run.id, *step_id, *in.attempt));
    if (binding_key) {
        // Runs before the lookup below, so even a repeated request has to match the plan before
        // its stored approval is returned.
        TRY_VOID(validate_bound_approval_plan_tx(tx, run,
                                                 {*step_id, *in.attempt, kind, *binding_key, view(snapshot_sha),
                                                  view(in.command), view(cwd), in.timeout_ms}));
        constexpr std::string_view context = "Read idempotent orchestration approval failed";
        std::optional<OrchestrationApproval> stored;
        {
            // Status is not part of the match, so a repeated request also finds an approval that
            // was already decided and the caller learns the decision instead of opening a second
            // prompt.
            auto stmt = TRY(in_context(
                tx.prepare(fmt::format("SELECT {} FROM orchestration_approvals WHERE run_id = ?1 AND step_id = ?2 "
                                       "AND attempt = ?3 AND kind = ?4 AND binding_key = ?5 AND request_hash = ?6",
                                       kApprovalColumns)),
                context));
            TRY_VOID(in_context(stmt.bind_all(run.id, *step_id, *in.attempt, kind, *binding_key, *request_hash), context));
            if (TRY(in_context(stmt.step(), context))) stored = TRY(in_context(map_approval(stmt), context));
        }
        if (stored) {
            TRY_VOID(transaction.commit("Commit idempotent approval read failed"));
            // The empty event tells the caller that nothing new was journalled.
            return std::pair{std::move(*stored), std::optional<OrchestrationEvent>()};
        }
    }
    {
        constexpr std::string_view context = "Insert orchestration approval failed";
        auto stmt = TRY(in_context(
            tx.prepare("INSERT INTO orchestration_approvals (id, run_id, step_id, attempt, snapshot_sha, binding_key, "
                       "request_hash, command, cwd, timeout_ms, kind, prompt, status, requested_at) VALUES (?1, ?2, ?3, "
                       "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'pending', ?13)"),
            context));
        // The column is signed while the input is unsigned; an absent timeout is stored as null.
        std::optional<std::int64_t> const timeout =
            in.timeout_ms ? std::optional(static_cast<std::int64_t>(*in.timeout_ms)) : std::nullopt;
        // The values follow the placeholder order ?1 to ?13. The status is a literal in the SQL
        // and has no slot, so a new column has to be added in the same position in both lists.
        TRY_VOID(in_context(stmt.bind_all(id, run.id, step_id, in.attempt, snapshot_sha, binding_key, request_hash,
                                          in.command, cwd, timeout, kind, in.prompt, now),
                            context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    // Returns the row as the database holds it, which also proves that it can be decoded before
    // anything is committed.
    OrchestrationApproval approval = TRY(read_approval_tx(tx, id, "Reload orchestration approval failed"));
    // The payload identifies the request by id, binding key and hash; command, cwd, timeout and
    // prompt stay in the approval row.
    Json payload = Json::object();
    payload["approvalId"] = id;
    payload["kind"] = kind;
    payload["attempt"] = in.attempt ? Json(*in.attempt) : Json(nullptr);
    payload["snapshotSha"] = text_or_null(snapshot_sha);
    payload["bindingKey"] = text_or_null(binding_key);
    payload["requestHash"] = text_or_null(request_hash);
    // Appended in the same transaction as the insert, so a failure here keeps the approval from
    // being committed without its event.
    OrchestrationEvent event = TRY(append_event_tx(tx, run.id, step_id, "approval.requested", payload, now));
    TRY_VOID(transaction.commit("Commit orchestration approval failed"));
    return std::pair{std::move(approval), std::optional(std::move(event))};
}

Result<std::vector<OrchestrationApproval>> list_orchestration_approvals(Database& db, std::string_view run_id) {
    auto guard = TRY(lock_orchestration(db));
    // Requests with an equal timestamp are ordered by id, which keeps the list stable between
    // calls.
    auto stmt = TRY(in_context(guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_approvals WHERE run_id = "
                                                                "?1 ORDER BY requested_at, id",
                                                                kApprovalColumns)),
                               "Prepare orchestration approval list failed"));
    TRY_VOID(in_context(stmt.bind(1, run_id), "List orchestration approvals failed"));
    return collect_rows(stmt, map_approval, "Decode orchestration approvals failed");
}

// The stored row, not the caller, supplies the run, step and attempt, and all of them are checked
// again inside the transaction that records the decision.
Result<std::pair<OrchestrationApproval, OrchestrationEvent>> resolve_orchestration_approval(
    Database& db, ResolveOrchestrationApprovalInput const& in, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(in.approval_id, "approvalId"));
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin approval decision failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationApproval const approval = TRY(read_approval_tx(tx, in.approval_id, "Read orchestration approval failed"));
    OrchestrationRun const run = TRY(read_run_tx(tx, approval.run_id));
    if (is_terminal(run.status))
        return std::unexpected(invalid_input(fmt::format("approval {} cannot be resolved after run became {}",
                                                         approval.id, as_str(run.status))));
    // A decision is final: a second one fails even when it is the same as the first.
    if (approval.status != "pending")
        return std::unexpected(invalid_input(fmt::format("approval {} was already {}", approval.id, approval.status)));
    if (approval.attempt && !approval.step_id)
        return std::unexpected(invalid_input(fmt::format("approval {} has an attempt but no stepId", approval.id)));
    // A run-level approval has no attempt that could have been replaced, so it skips this check.
    if (approval.attempt && approval.step_id)
        TRY_VOID(validate_latest_approval_attempt_tx(tx, run.id, *approval.step_id, *approval.attempt));
    std::string const status = in.approved ? "approved" : "rejected";
    {
        constexpr std::string_view context = "Resolve orchestration approval failed";
        // The pending condition repeats the check above in the statement itself, so a row that
        // already has a decision is not overwritten.
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_approvals SET status = ?1, decided_at = ?2, "
                                              "decided_by = ?3, note = ?4 WHERE id = ?5 AND status = 'pending'"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(status, now, in.decided_by, in.note, approval.id), context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    Json payload = Json::object();
    payload["approvalId"] = approval.id;
    // Taken from the local value because approval was read before the update and still says
    // pending.
    payload["status"] = status;
    payload["attempt"] = approval.attempt ? Json(*approval.attempt) : Json(nullptr);
    payload["snapshotSha"] = text_or_null(approval.snapshot_sha);
    OrchestrationEvent event = TRY(append_event_tx(tx, run.id, approval.step_id, "approval.resolved", payload, now));
    // Read again after the update, so the caller gets the decision, its time and its note rather
    // than the earlier pending row.
    OrchestrationApproval decided = TRY(read_approval_tx(tx, approval.id, "Reload orchestration approval failed"));
    TRY_VOID(transaction.commit("Commit orchestration approval failed"));
    return std::pair{std::move(decided), std::move(event)};
}

// The checks run from general to specific: pending, run still open, step and attempt present and
// current, then the binding against the plan. An unbound approval is therefore refused here,
// although it can be requested and resolved.
Result<OrchestrationNativeApprovalSubject> orchestration_native_approval_subject(Database& db,
                                                                                 std::string_view approval_id) {
    TRY_VOID(non_empty(approval_id, "approvalId"));
    auto guard = TRY(lock_orchestration(db, "Lock native orchestration approval failed"));
    // In SQLite a deferred transaction takes no write lock at the start, and its reads share one
    // snapshot. That suits a method that only has to see approval, run and attempt in a consistent
    // state.
    auto begun = guard.conn().execute_batch("BEGIN DEFERRED");
    if (!begun) return std::unexpected(database_error("Begin native approval read failed", begun.error()));
    // Wraps the transaction already opened above instead of beginning another, so it ends through
    // the same commit call as the others.
    auto transaction = StoreTransaction::adopt(guard.conn());
    OrchestrationTx& tx = transaction.tx();
    OrchestrationNativeApprovalSubject subject{
        TRY(read_approval_tx(tx, approval_id, "Read native orchestration approval failed")), {}, {}};
    OrchestrationApproval const& approval = subject.approval;
    if (approval.status != "pending")
        return std::unexpected(invalid_input(fmt::format("approval {} is {}, not pending", approval.id, approval.status)));
    OrchestrationRun const run = TRY(read_run_tx(tx, approval.run_id));
    if (is_terminal(run.status))
        return std::unexpected(invalid_input(fmt::format("approval {} cannot be confirmed after run became {}",
                                                         approval.id, as_str(run.status))));
    if (!approval.step_id) return std::unexpected(invalid_input("native approval is missing stepId"));
    if (!approval.attempt) return std::unexpected(invalid_input("native approval is missing attempt"));
    TRY_VOID(validate_latest_approval_attempt_tx(tx, run.id, *approval.step_id, *approval.attempt));
    // Together with the step and attempt checks above, this meets the precondition of
    // bound_request.
    if (!approval.binding_key) return std::unexpected(invalid_input("native approval is missing bindingKey"));
    TRY_VOID(validate_bound_approval_plan_tx(tx, run, bound_request(approval)));
    // A merge needs the branch recorded on the writer's attempt, so a missing or blank one is an
    // error. For other kinds the source branch stays empty.
    if (approval.kind == "merge") {
        OrchestrationStepAttempt const writer = TRY(read_step_tx(tx, run.id, *approval.step_id, *approval.attempt));
        if (!writer.branch || trim(*writer.branch).empty())
            return std::unexpected(invalid_input(
                fmt::format("merge approval writer {} has no durable source branch", *approval.step_id)));
        subject.source_branch = writer.branch;
    }
    subject.project_path = run.project_path;
    TRY_VOID(transaction.commit("Commit native approval read failed"));
    return subject;
}

}  // namespace ravel::orchestration
