/*
 * Guards the two ends of a managed agent's worktree. Binding copies the worktree path and branch
 * of a live session onto its running attempt, after checking run, attempt, budget admission, plan
 * node, session owner and checkout against each other. Finalization is a read-only check that a
 * settled session may have its checkout finalized, judged by equal commits for a materialization
 * session and by a completed merge record for an agent turn. Both take the orchestration lock, and
 * both report a mismatch as invalid input.
 */
#include "orchestration/store/workspaces.h"

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/journal.h"
#include "orchestration/values.h"
#include "storage/database.h"
#include "storage/startup_repairs.h"

namespace ravel::orchestration {

namespace {

// Reduces a path to the canonical key used for comparisons. A failure becomes invalid input
// prefixed with the caller's message, which tells the reader which of the compared paths was bad.
Result<std::string> canonical_or(std::string_view path, std::string_view message) {
    auto key = storage::canonical_workspace_key(path);
    if (!key) return std::unexpected(invalid_input(fmt::format("{}: {}", message, key.error().message())));
    return std::move(*key);
}

}  // namespace

// Returns the attempt with its workspace filled in. Repeating the call with the same session
// values succeeds without writing, while different values are refused, so a binding never changes
// once set.
Result<OrchestrationStepAttempt> bind_admitted_orchestration_step_workspace(Database& db, std::string_view run_id,
                                                                            std::string_view step_id,
                                                                            std::int64_t attempt,
                                                                            std::string_view session_id,
                                                                            OrchestrationClock const& clock) {
    TRY_VOID(non_empty(run_id, "runId"));
    TRY_VOID(non_empty(step_id, "stepId"));
    TRY_VOID(non_empty(session_id, "sessionId"));
    if (attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    auto guard = TRY(lock_orchestration(db, "Lock V2 workspace binding failed"));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin V2 workspace binding failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    if (!TRY(orchestration_run_is_v2(run)))
        return std::unexpected(invalid_input("authoritative workspace binding is available only for V2 runs"));
    if (run.status != OrchestrationRunStatus::Running)
        return std::unexpected(
            invalid_input(fmt::format("workspace binding requires a running run, found {}", as_str(run.status))));
    // The named attempt and the latest one are read separately: the first is the row to bind, the
    // second only shows whether a retry has replaced it. With attempt 1 named and attempt 2
    // present, the call is refused as stale.
    OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run_id, step_id, attempt));
    OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    std::string const owner = fmt::format("{}/{}/{}", run_id, step_id, attempt);
    if (latest.attempt != attempt)
        return std::unexpected(invalid_input(fmt::format("workspace binding attempt {} is stale for {}; latest attempt is {}",
                                                         attempt, step_id, latest.attempt)));
    if (step.status != OrchestrationStepStatus::Running)
        return std::unexpected(
            invalid_input(fmt::format("workspace binding requires a running attempt, found {}", as_str(step.status))));
    // The attempt must already carry this session id; binding a workspace does not assign a
    // session.
    if (!step.session_id || *step.session_id != session_id)
        return std::unexpected(
            invalid_input(fmt::format("session {} is not the durable binding for {}", session_id, owner)));
    {
        // A null timestamp means no budget admission was recorded for this attempt, and no
        // workspace is bound until one is.
        constexpr std::string_view context = "Read V2 workspace budget admission failed";
        auto stmt =
            TRY(in_context(tx.prepare("SELECT budget_admitted_at FROM orchestration_step_attempts WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, step.id), context));
        if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "Query returned no rows"));
        if (stmt.column_is_null(0))
            return std::unexpected(invalid_input(
                fmt::format("workspace binding attempt {} for {} has no durable budget admission", attempt, step_id)));
    }
    // The isolation mode comes from the run's stored plan, not from the session. A node without a
    // workspace or isolation member leaves the pointer null and is rejected like any other mode.
    Json const* node = TRY(orchestration_plan_node(run.plan, step_id));
    Json const* workspace = json_member(*node, "workspace");
    Json const* isolation = workspace ? json_member(*workspace, "isolation") : nullptr;
    if (orchestration_node_kind(*node) != std::optional<std::string_view>("agent_task") || !isolation ||
        *isolation != "worktree")
        return std::unexpected(
            invalid_input(fmt::format("workspace binding requires a frozen worktree agent task, found {}", step_id)));
    {
        // Ownership is looked up by session alone and then compared field by field, so a session
        // belonging to another attempt gets a different error from one with no owner. The owner
        // must still be unsettled, the opposite of what finalization requires.
        constexpr std::string_view context = "Read V2 workspace managed owner failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT run_id, step_id, attempt, purpose, settled_at FROM "
                                              "orchestration_managed_sessions WHERE session_id = ?1"),
                                   context));
        TRY_VOID(in_context(stmt.bind(1, session_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format("session {} has no durable orchestration owner", session_id)));
        if (stmt.column_text(0) != run_id || stmt.column_text(1) != step_id || stmt.column_int64(2) != attempt ||
            stmt.column_text(3) != "agent_turn" || !stmt.column_is_null(4))
            return std::unexpected(
                invalid_input(fmt::format("session {} has a different or settled orchestration owner", session_id)));
    }
    // Declared outside the block because the values are needed after the statement that reads them
    // has gone out of scope.
    std::string session_project, session_worktree, session_branch;
    {
        constexpr std::string_view context = "Read authoritative session workspace failed";
        auto stmt = TRY(in_context(
            tx.prepare("SELECT project_path, isolation, worktree_path, branch, status FROM sessions WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, session_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format("managed session {} was not found", session_id)));
        std::string const status = stmt.column_text(4);
        if (stmt.column_text(1) != "worktree" || (status != "connected" && status != "starting"))
            return std::unexpected(
                invalid_input(fmt::format("managed session {} is not an active worktree session", session_id)));
        session_project = stmt.column_text(0);
        // A null path and a blank one both end up empty here and are refused, so a half-prepared
        // session can't be bound. The branch is treated the same way.
        session_worktree = std::string(trim(stmt.column_optional_text(2).value_or("")));
        if (session_worktree.empty())
            return std::unexpected(invalid_input("managed session has no authoritative worktree path"));
        session_branch = std::string(trim(stmt.column_optional_text(3).value_or("")));
        if (session_branch.empty()) return std::unexpected(invalid_input("managed session has no authoritative branch"));
    }
    // Projects and worktrees are compared by canonical key, so different spellings of a path need
    // not count as different places.
    std::string const run_key = TRY(canonical_or(run.project_path, "cannot canonicalize frozen run project"));
    std::string const project_key = TRY(canonical_or(session_project, "cannot canonicalize managed session project"));
    std::string const worktree_key = TRY(canonical_or(session_worktree, "cannot canonicalize managed session worktree"));
    if (project_key != run_key)
        return std::unexpected(invalid_input("managed session project differs from the frozen run project"));
    // A session may claim worktree isolation and still point at the project directory itself; this
    // check keeps such an agent from being bound to the primary checkout.
    if (worktree_key == run_key)
        return std::unexpected(
            invalid_input("a V2 worktree agent must use an isolated checkout, not the primary project"));
    // Three cases follow. With neither value stored, both are written; with only one stored, the
    // row is refused; with both stored, they must agree with the session and nothing is written.
    if (!step.worktree_path && !step.branch) {
        constexpr std::string_view context = "Bind V2 agent workspace failed";
        auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_step_attempts SET worktree_path = ?1, branch = ?2, "
                                              "updated_at = ?3 WHERE id = ?4 AND worktree_path IS NULL AND branch IS "
                                              "NULL"),
                                   context));
        // The session's trimmed path is stored, not its canonical key. The IS NULL conditions make
        // this a first write only, so a row that gained a value in the meantime matches nothing
        // and is reported as changed.
        TRY_VOID(in_context(stmt.bind_all(session_worktree, session_branch, clock(), step.id), context));
        if (TRY(in_context(stmt.run(), context)) != 1)
            return std::unexpected(invalid_input(fmt::format("workspace binding for {} changed concurrently", owner)));
    } else if (!step.worktree_path || !step.branch) {
        return std::unexpected(invalid_input(fmt::format("workspace binding for {} is partially populated", owner)));
    } else {
        // The stored path is canonicalized again because the row holds the plain path. Branch
        // names are compared exactly.
        std::string const bound = TRY(canonical_or(*step.worktree_path, "cannot canonicalize bound writer worktree"));
        if (bound != worktree_key || *step.branch != session_branch)
            return std::unexpected(invalid_input(fmt::format("workspace binding drift for {}", owner)));
    }
    // Read again inside the transaction, so the returned attempt includes the path, branch and
    // update time just written.
    OrchestrationStepAttempt bound = TRY(read_step_tx(tx, run_id, step_id, attempt));
    TRY_VOID(transaction.commit("Commit V2 workspace binding failed"));
    return bound;
}

// Success means the request matches the stored proof; nothing is written and no checkout is
// touched here. The lock guard lives until return, so the owner and merge lookups run under the
// same lock.
Result<void> authorize_orchestration_managed_worktree_finalization(Database& db,
                                                                   ManagedWorktreeFinalization const& r) {
    TRY_VOID(non_empty(r.session_id, "sessionId"));
    TRY_VOID(non_empty(r.run_id, "runId"));
    TRY_VOID(non_empty(r.step_id, "stepId"));
    TRY_VOID(non_empty(r.expected_branch, "expectedBranch"));
    TRY_VOID(non_empty(r.expected_source_sha, "expectedSourceSha"));
    TRY_VOID(non_empty(r.target_branch, "targetBranch"));
    TRY_VOID(non_empty(r.expected_target_sha, "expectedTargetSha"));
    if (r.attempt < 1) return std::unexpected(invalid_input("attempt must be positive"));
    auto guard = TRY(lock_orchestration(db, "Lock managed worktree authority failed"));
    std::string purpose;
    {
        // Session, run, step and attempt must all match one row, and that row must be settled, so
        // a checkout whose session is still in use is refused.
        constexpr std::string_view context = "Read managed worktree authority failed";
        auto stmt = TRY(in_context(guard.conn().prepare("SELECT purpose FROM orchestration_managed_sessions WHERE "
                                                        "session_id = ?1 AND run_id = ?2 AND step_id = ?3 AND attempt = "
                                                        "?4 AND settled_at IS NOT NULL"),
                                   context));
        TRY_VOID(in_context(stmt.bind_all(r.session_id, r.run_id, r.step_id, r.attempt), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input("managed worktree finalization requires its exact settled owner"));
        purpose = stmt.column_text(0);
    }
    // A materialization session has no merge to prove. It passes only if source and target commits
    // are equal, meaning there is nothing to integrate: "abc" against "abc" passes, "abc" against
    // "def" does not.
    if (purpose == "workspace_materialization") {
        if (r.expected_source_sha == r.expected_target_sha) return {};
        return std::unexpected(invalid_input("workspace materialization cleanup requires a clean no-op source snapshot"));
    }
    if (purpose != "agent_turn")
        return std::unexpected(invalid_input("this managed capability cannot finalize a retained checkout"));
    // The merge record is joined to its attempt to obtain the session bound there. The merge row
    // is found by run, step and attempt, so the session has to be compared separately.
    constexpr std::string_view context = "Read managed writer integration proof failed";
    auto stmt = TRY(in_context(
        guard.conn().prepare("SELECT merge.source_branch, merge.source_sha, merge.target_branch, merge.target_sha, "
                             "merge.status, merge.result_json, attempt.session_id FROM orchestration_merge_operations "
                             "merge JOIN orchestration_step_attempts attempt ON attempt.run_id = merge.run_id AND "
                             "attempt.node_id = merge.step_id AND attempt.attempt = merge.attempt WHERE merge.run_id = ?1 "
                             "AND merge.step_id = ?2 AND merge.attempt = ?3"),
        context));
    TRY_VOID(in_context(stmt.bind_all(r.run_id, r.step_id, r.attempt), context));
    if (!TRY(in_context(stmt.step(), context)))
        return std::unexpected(invalid_input("managed writer has no durable merge operation proof"));
    // The recorded target commit is not compared here, because the merge may have moved the branch
    // past it. It is used further down as the expected commit when the merge produced no new one.
    auto const session = stmt.column_optional_text(6);
    if (!session || *session != r.session_id || stmt.column_text(0) != r.expected_branch ||
        stmt.column_text(1) != r.expected_source_sha || stmt.column_text(2) != r.target_branch ||
        stmt.column_text(4) != "completed")
        return std::unexpected(invalid_input("managed writer finalization does not match its completed merge proof"));
    auto const result_text = stmt.column_optional_text(5);
    if (!result_text) return std::unexpected(invalid_input("completed merge proof has no result"));
    auto result = parse_json(*result_text);
    // Unreadable stored JSON is reported as a database error, since the fault lies in the record
    // and not in the caller's request.
    if (!result) return std::unexpected(database_error("Decode managed merge result failed", result.error()));
    // The outcome is looked for under "payload" first and under "value" only if that gives no
    // newSha member. An explicit null counts as found, so it stops the search and keeps its own
    // meaning below.
    Json const* outcome = nullptr;
    if (Json const* payload = json_member(*result, "payload")) outcome = json_member(*payload, "newSha");
    if (!outcome)
        if (Json const* value = json_member(*result, "value")) outcome = json_member(*value, "newSha");
    if (!outcome) return std::unexpected(invalid_input("completed merge proof has no explicit newSha outcome"));
    // Null means the target stayed where it was, a non-blank string is the commit the merge
    // produced. With a recorded target of "aaa", a null outcome expects "aaa" and an outcome of
    // "bbb" expects "bbb". Other types and blank strings are refused.
    std::string expected;
    if (outcome->is_null()) {
        expected = stmt.column_text(3);
    } else if (outcome->is_string() && !trim(outcome->get<std::string>()).empty()) {
        expected = outcome->get<std::string>();
    } else {
        return std::unexpected(invalid_input("completed merge proof has an invalid newSha outcome"));
    }
    // The caller's target commit must equal the commit the merge left behind, so a request based
    // on an earlier or later state of the branch is turned down.
    if (expected != r.expected_target_sha)
        return std::unexpected(invalid_input("managed writer finalization target differs from the merge result"));
    return {};
}

}  // namespace ravel::orchestration
