/*
 * Keeps orchestration runs in SQLite: starts them, reads and lists them, moves them between
 * statuses and checks what they still hold open. An operation takes the orchestration lock first
 * and works on the guard's connection; the start, the transition and the success check also open a
 * StoreTransaction, and a refusal halfway returns before its commit. A start either replays a
 * stored run or inserts run, request hash, steps and event together. A transition commits the
 * status change and the journal events that tell of it in one transaction, so neither is stored
 * without the other.
 */
#include "orchestration/store/runs.h"

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/plan_validation.h"
#include "orchestration/rows.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/run_success.h"
#include "orchestration/store/rows_query.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::orchestration {

namespace {

// Spliced as text behind NOT IN, parentheses included. transition_orchestration_run uses it in the
// SELECT that remembers unfinished attempts and in the UPDATE that cancels them; both must pick
// the same rows, or an attempt would be cancelled without an event.
constexpr std::string_view kTerminalStepStatuses = "('succeeded', 'failed', 'skipped', 'cancelled')";

// The replay of a start whose run already exists: the stored run and its
// first "run.created", or the refusal of a different request.
Result<OrchestrationEvent> replay_start_tx(OrchestrationTx& tx, OrchestrationRun const& existing,
                                           std::optional<std::string> const& hash,
                                           StartOrchestrationRunInput const& input, std::string_view project_path) {
    if (!hash)
        return std::unexpected(
            invalid_input(fmt::format("run {} already exists and this request has no idempotency hash", existing.id)));
    std::string stored_hash;
    {
        constexpr std::string_view context = "Read orchestration start idempotency hash failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT request_hash FROM orchestration_start_requests WHERE run_id = ?1"),
                                   context));
        TRY_VOID(in_context(stmt.bind(1, existing.id), context));
        // The start writes this row only when it has a hash, so a run stored without one has
        // nothing to compare against. That is refused as bad input, while a failing query keeps
        // the database context.
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(
                invalid_input(fmt::format("run {} predates idempotent start and cannot be replayed", existing.id)));
        stored_hash = stmt.column_text(0);
    }
    // Both proofs must hold: equal hashes, and a payload that still matches the stored run. A
    // caller who reuses an id with a request that hashes differently is refused here instead of
    // being handed the old run.
    if (stored_hash != *hash || !start_payload_matches(existing, input, project_path))
        return std::unexpected(
            invalid_input(fmt::format("run id {} was already used by a different start request", existing.id)));
    constexpr std::string_view context = "Read orchestration start replay event failed";
    auto stmt = TRY(in_context(tx.prepare(fmt::format("SELECT {} FROM orchestration_events WHERE run_id = ?1 "
                                                      "AND event_type = 'run.created' ORDER BY seq LIMIT 1",
                                                      kEventColumns)),
                               context));
    TRY_VOID(in_context(stmt.bind(1, existing.id), context));
    if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "Query returned no rows"));
    return in_context(map_event(stmt), context);
}

// The stored definition's version, after proving a version-2 plan carries
// exactly its snapshot.
Result<std::int64_t> durable_definition_version_tx(OrchestrationTx& tx, StartOrchestrationRunInput const& input) {
    std::string const definition_id = input.definition_id.value_or(std::string());
    std::int64_t version = 0;
    std::string plan_text;
    {
        constexpr std::string_view context = "Read orchestration definition version failed";
        auto stmt =
            TRY(in_context(tx.prepare("SELECT version, plan_json FROM orchestration_definitions WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, definition_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format("definition {} does not exist", definition_id)));
        version = stmt.column_int64(0);
        plan_text = stmt.column_text(1);
    }
    auto stored = parse_json(plan_text);
    if (!stored) return std::unexpected(database_error("Decode durable orchestration definition failed", stored.error()));
    Json const* schema = json_member(input.plan, "schemaVersion");
    // The snapshot is compared when schemaVersion is the integer 2; a missing member or the string
    // "2" fails this test and the version is returned without a comparison. The snapshot must
    // equal the stored plan as JSON, so a definition edited since the plan was made no longer
    // matches.
    if (schema && schema->is_number_integer() && *schema == 2) {
        Json const* snapshot = json_member(input.plan, "definitionSnapshot");
        if (!snapshot || !json_equal(*snapshot, *stored))
            return std::unexpected(invalid_input("V2 definitionSnapshot does not match the referenced durable definition"));
    }
    return version;
}

// Lists superseded attempts too, not just the latest of a node: node a with attempts 1 and 2 and
// node b with attempt 1 come back as a/1, a/2, b/1. It takes a bare connection and no lock, so the
// caller must hold the guard.
Result<std::vector<OrchestrationStepAttempt>> read_steps(sqlite::Connection& conn, std::string_view run_id) {
    auto stmt = TRY(in_context(conn.prepare(fmt::format("SELECT {} FROM orchestration_step_attempts WHERE run_id = ?1 "
                                                        "ORDER BY node_id, attempt",
                                                        kStepColumns)),
                               "Prepare orchestration steps failed"));
    TRY_VOID(in_context(stmt.bind(1, run_id), "List orchestration steps failed"));
    return collect_rows(stmt, map_step, "Decode orchestration steps failed");
}

}  // namespace

// The table of run moves, pure and without database access. Succeeded can be reached from Running
// and Recovering alone, while Cancelled is open to every status that is not terminal. Draft to
// Queued is refused; Draft to Validating and then to Queued is allowed.
bool run_status_can_transition(OrchestrationRunStatus from, OrchestrationRunStatus to) {
    using S = OrchestrationRunStatus;
    // Comes before the table, so even a terminal status may move to itself: Failed to Failed is
    // allowed, Failed to Running is not.
    if (from == to) return true;
    auto any = [to](std::initializer_list<S> targets) {
        for (S s : targets)
            if (s == to) return true;
        return false;
    };
    switch (from) {
        case S::Draft: return any({S::Validating, S::Cancelled, S::Recovering});
        case S::Validating: return any({S::AwaitingApproval, S::Queued, S::Failed, S::Cancelled, S::Recovering});
        case S::AwaitingApproval: return any({S::Queued, S::Failed, S::Cancelled, S::Recovering});
        case S::Queued: return any({S::Running, S::Paused, S::Failed, S::Cancelled, S::Recovering});
        case S::Running:
            return any({S::Paused, S::WaitingUser, S::Succeeded, S::Failed, S::Cancelled, S::Recovering});
        case S::Paused: return any({S::Queued, S::Running, S::WaitingUser, S::Failed, S::Cancelled, S::Recovering});
        case S::WaitingUser: return any({S::Running, S::Paused, S::Failed, S::Cancelled, S::Recovering});
        case S::Recovering:
            return any({S::Running, S::Paused, S::WaitingUser, S::Succeeded, S::Failed, S::Cancelled});
        case S::Succeeded:
        case S::Failed:
        case S::Cancelled: return false;
    }
    return false;
}

// Works in three stages: check and serialise the input before the lock is taken, decide between
// replay and insert inside one transaction, then read the run back after the lock is gone. A plan,
// policy or budget that cannot be serialised therefore fails before the database is touched.
Result<std::pair<OrchestrationRunDetail, OrchestrationEvent>> start_orchestration_run(
    Database& db, StartOrchestrationRunInput input, OrchestrationClock const& clock) {
    TRY_VOID(non_empty(input.project_path, "projectPath"));
    TRY_VOID(non_empty(input.objective, "objective"));
    std::string const project_path(trim(input.project_path));
    TRY_VOID(validate_v2_start_plan(input, project_path));
    // An empty hash is not an error: the start goes on, but no request row is stored and a later
    // repeat with this id is refused.
    std::optional<std::string> const hash = TRY(start_request_hash(input));
    std::vector<PlanNodeSeed> const nodes = TRY(plan_nodes(input.plan));
    std::string const plan_text = TRY(json_string(input.plan, "plan"));
    std::string const policy_text = TRY(json_string(input.policy, "policy"));
    std::string const budget_text = TRY(json_string(input.budget, "budget"));
    std::string const requested_id = input.id ? std::string(trim(*input.id)) : std::string();
    // A blank id counts as none: " r1 " becomes "r1", while "  " gets a new uuid. A caller who
    // wants to repeat a start must send its own id, since a generated one differs on the next
    // call.
    std::string const run_id = requested_id.empty() ? uuid_v4() : requested_id;
    std::int64_t const now = clock();

    OrchestrationEvent created;
    {
        auto guard = TRY(lock_orchestration(db));
        auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin orchestration run failed"));
        OrchestrationTx& tx = transaction.tx();

        std::optional<OrchestrationRun> existing;
        {
            constexpr std::string_view context = "Check orchestration start replay failed";
            auto stmt = TRY(in_context(
                tx.prepare(fmt::format("SELECT {} FROM orchestration_runs WHERE id = ?1", kRunColumns)), context));
            TRY_VOID(in_context(stmt.bind(1, run_id), context));
            if (TRY(in_context(stmt.step(), context))) existing = TRY(in_context(map_run(stmt), context));
        }
        if (existing) {
            // A replay skips the check for another active run below, since the stored run may
            // itself be the active one. It inserts nothing; the commit just ends the transaction.
            created = TRY(replay_start_tx(tx, *existing, hash, input, project_path));
            TRY_VOID(transaction.commit("Finish orchestration start replay failed"));
        } else {
            std::string const project_key = TRY(orchestration_project_key(project_path));
            TRY_VOID(ensure_no_other_active_run_tx(tx, project_key, project_path, std::nullopt));
            std::int64_t const definition_version = TRY(durable_definition_version_tx(tx, input));
            {
                constexpr std::string_view context = "Insert orchestration run failed";
                // The run starts as queued with event sequence 0. Both key and path are stored
                // because the list queries accept a match on either. The bound values must keep
                // the order of the numbered parameters; ?12 fills both times.
                auto stmt = TRY(in_context(
                    tx.prepare("INSERT INTO orchestration_runs (id, definition_id, definition_version, project_path, "
                               "project_key, objective, specification, plan_json, policy_json, budget_json, base_sha, "
                               "status, last_event_seq, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                               "?8, ?9, ?10, ?11, 'queued', 0, ?12, ?12)"),
                    context));
                TRY_VOID(in_context(stmt.bind_all(run_id, input.definition_id, definition_version, project_path,
                                                  project_key, std::string(trim(input.objective)), input.specification,
                                                  plan_text, policy_text, budget_text, input.base_sha, now),
                                    context));
                TRY_VOID(in_context(stmt.run(), context));
            }
            if (hash) {
                constexpr std::string_view context = "Record orchestration start idempotency hash failed";
                auto stmt = TRY(in_context(tx.prepare("INSERT INTO orchestration_start_requests (run_id, request_hash, "
                                                      "created_at) VALUES (?1, ?2, ?3)"),
                                           context));
                TRY_VOID(in_context(stmt.bind_all(run_id, *hash, now), context));
                TRY_VOID(in_context(stmt.run(), context));
            }
            // One pending row per plan node, as attempt 1: three nodes give three rows. The row id
            // is a fresh uuid, while run id and node id tie later attempts to the same node.
            for (PlanNodeSeed const& node : nodes) {
                std::string const executor = TRY(json_string(node.executor, "node executor"));
                std::string const node_input = TRY(json_string(node.input, "node input"));
                constexpr std::string_view context = "Insert orchestration step failed";
                auto stmt = TRY(in_context(
                    tx.prepare("INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, "
                               "executor_json, input_json, output_json, cost_usd_known, created_at, updated_at) "
                               "VALUES (?1, ?2, ?3, 1, 'pending', ?4, ?5, '{}', 1, ?6, ?6)"),
                    context));
                TRY_VOID(in_context(stmt.bind_all(uuid_v4(), run_id, node.node_id, executor, node_input, now), context));
                TRY_VOID(in_context(stmt.run(), context));
            }
            Json payload = Json::object();
            payload["status"] = "queued";
            created = TRY(append_event_tx(tx, run_id, std::nullopt, "run.created", payload, now));
            TRY_VOID(transaction.commit("Commit orchestration run failed"));
        }
    }
    // Takes the lock itself, so it must stay outside the block above, whose end releases the
    // guard. On a replay the two halves can differ in age: the detail shows the run as it is now,
    // say running, while the event is the first one, with status queued.
    OrchestrationRunDetail detail = TRY(get_orchestration_run(db, run_id));
    return std::pair{std::move(detail), std::move(created)};
}

Result<OrchestrationRunDetail> get_orchestration_run(Database& db, std::string_view run_id) {
    auto guard = TRY(lock_orchestration(db));
    OrchestrationRunDetail detail;
    {
        constexpr std::string_view context = "Get orchestration run failed";
        auto stmt = TRY(in_context(
            guard.conn().prepare(fmt::format("SELECT {} FROM orchestration_runs WHERE id = ?1", kRunColumns)), context));
        TRY_VOID(in_context(stmt.bind(1, run_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format("run {} does not exist", run_id)));
        detail.run = TRY(in_context(map_run(stmt), context));
    }
    detail.steps = TRY(read_steps(guard.conn(), run_id));
    return detail;
}

// Builds the WHERE clause and the list of texts side by side. The placeholders are bare question
// marks, so a text must be pushed in the order its condition is added; the values themselves are
// bound and do not enter the SQL text.
Result<std::vector<OrchestrationRun>> list_orchestration_runs(Database& db,
                                                              std::optional<std::string> const& project_path,
                                                              std::optional<OrchestrationRunStatus> status,
                                                              std::optional<std::int64_t> limit) {
    // Out of range limits are pulled in, not refused: 0 and -5 become 1, 1000 becomes 500, no
    // limit becomes 100.
    std::int64_t const bounded = limit ? std::clamp<std::int64_t>(*limit, 1, 500) : 100;
    std::vector<std::string> conditions;
    std::vector<std::string> texts;
    if (project_path) {
        auto [key, path] = orchestration_project_filter(*project_path);
        // The parentheses are needed once a status follows: AND binds tighter than OR, so without
        // them a run matching the key would be listed whatever its status.
        conditions.emplace_back("(project_key = ? OR project_path = ?)");
        texts.push_back(std::move(key));
        texts.push_back(std::move(path));
    }
    if (status) {
        conditions.emplace_back("status = ?");
        texts.emplace_back(as_str(*status));
    }
    std::string sql = fmt::format("SELECT {} FROM orchestration_runs", kRunColumns);
    if (!conditions.empty()) sql += fmt::format(" WHERE {}", fmt::join(conditions, " AND "));
    sql += " ORDER BY created_at DESC LIMIT ?";

    auto guard = TRY(lock_orchestration(db));
    auto stmt = TRY(in_context(guard.conn().prepare(sql), "Prepare orchestration run list failed"));
    constexpr std::string_view bind_context = "List orchestration runs failed";
    // SQLite counts parameters from 1, hence the increment before use. With project and status
    // given, key, path, status and limit land on 1, 2, 3 and 4; with no filter the limit is 1.
    int index = 0;
    for (std::string const& text : texts) TRY_VOID(in_context(stmt.bind(++index, text), bind_context));
    TRY_VOID(in_context(stmt.bind(++index, bounded), bind_context));
    return collect_rows(stmt, map_run, "Decode orchestration runs failed");
}

Result<std::vector<OrchestrationRun>> list_nonterminal_orchestration_runs(
    Database& db, std::optional<std::string> const& project_path) {
    std::optional<std::pair<std::string, std::string>> filter;
    if (project_path) filter = orchestration_project_filter(*project_path);
    // The filter is a prefix ending in AND, so the clause is valid with or without it. Without a
    // project the statement has no parameters, which is why the binding below is skipped then.
    std::string const sql =
        fmt::format("SELECT {} FROM orchestration_runs WHERE {}status NOT IN ('succeeded', 'failed', 'cancelled') "
                    "ORDER BY updated_at DESC",
                    kRunColumns, filter ? "(project_key = ?1 OR project_path = ?2) AND " : "");
    auto guard = TRY(lock_orchestration(db));
    auto stmt = TRY(in_context(guard.conn().prepare(sql), "Prepare recovery run list failed"));
    if (filter) TRY_VOID(in_context(stmt.bind_all(filter->first, filter->second), "List recovery runs failed"));
    return collect_rows(stmt, map_run, "Decode recovery runs failed");
}

namespace {

// Every latest attempt succeeded or was skipped, with the proofs a version-2
// run needs.
Result<void> ensure_run_may_succeed_tx(OrchestrationTx& tx, OrchestrationRun const& run) {
    TRY_VOID(validate_v2_run_success_tx(tx, run));
    constexpr std::string_view context = "Validate successful run steps failed";
    // Counts nodes whose latest attempt is unfinished or unsuccessful; older attempts do not
    // matter. Node a failed at attempt 1 and succeeded at attempt 2: not counted. Node b is
    // pending at attempt 1: counted, so the run is refused with 1 incomplete.
    auto stmt = TRY(in_context(
        tx.prepare("SELECT COUNT(*) FROM orchestration_step_attempts attempt WHERE attempt.run_id = ?1 "
                   "AND attempt.attempt = (SELECT MAX(latest.attempt) FROM orchestration_step_attempts latest "
                   "WHERE latest.run_id = attempt.run_id AND latest.node_id = attempt.node_id) "
                   "AND attempt.status NOT IN ('succeeded', 'skipped')"),
        context));
    TRY_VOID(in_context(stmt.bind(1, run.id), context));
    // A COUNT query gives one row even when nothing matches, so the result of the step needs no
    // test; a run without attempts yields 0.
    TRY_VOID(in_context(stmt.step(), context));
    std::int64_t const incomplete = stmt.column_int64(0);
    if (incomplete > 0)
        return std::unexpected(invalid_input(
            fmt::format("run cannot succeed while {} latest step attempt(s) are incomplete", incomplete)));
    return {};
}

}  // namespace

// Uses the same check as the transition, in a transaction so that the run row and its steps come
// from one state. The status table is not asked here, so passing does not mean the present status
// may move to succeeded.
Result<void> validate_orchestration_run_may_succeed(Database& db, std::string_view run_id) {
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin run success check failed"));
    OrchestrationRun const run = TRY(read_run_tx(transaction.tx(), run_id));
    TRY_VOID(ensure_run_may_succeed_tx(transaction.tx(), run));
    return transaction.commit("Commit run success check failed");
}

// Order matters: replay, status table and success check come before the first write; then
// approvals and steps are closed, and the run row and its event come last. The returned events
// keep that order.
Result<RunTransition> transition_orchestration_run(Database& db, TransitionOrchestrationRunInput input,
                                                   OrchestrationClock const& clock) {
    std::int64_t const now = clock();
    auto guard = TRY(lock_orchestration(db));
    auto transaction = TRY(StoreTransaction::begin(guard.conn(), "Begin run transition failed"));
    OrchestrationTx& tx = transaction.tx();
    OrchestrationRun const current = TRY(read_run_tx(tx, input.run_id));
    OrchestrationRunStatus const target = input.status;
    // A repeated target writes nothing: the stored run comes back with no events and the error in
    // the request is dropped. For Succeeded the version-2 proof is checked again, so a replay is
    // answered only while it holds.
    if (current.status == target) {
        if (target == OrchestrationRunStatus::Succeeded) TRY_VOID(validate_v2_run_success_tx(tx, current));
        TRY_VOID(transaction.commit("Commit idempotent run transition failed"));
        return RunTransition{current, {}};
    }
    if (!run_status_can_transition(current.status, target))
        return std::unexpected(invalid_input(fmt::format("run status cannot transition from {} to {}",
                                                         as_str(current.status), as_str(target))));
    // Once this passes, the latest attempts have succeeded or been skipped, so the cleanup below
    // can only meet older attempts that were left unfinished.
    if (target == OrchestrationRunStatus::Succeeded) TRY_VOID(ensure_run_may_succeed_tx(tx, current));
    Json const error = input.error ? Json(*input.error) : Json(nullptr);
    std::vector<OrchestrationEvent> events;
    if (is_terminal(target)) {
        std::string const note =
            fmt::format("Approval expired because orchestration run entered terminal status {}.", as_str(target));
        events = TRY(cancel_pending_approvals_tx(tx, current.id, nullptr, note, now));
        // Read before the update, which overwrites the old status. Read afterwards, the query
        // would find no row and the events could not say what an attempt came from.
        std::vector<OrchestrationStepAttempt> journal;
        {
            auto stmt = TRY(in_context(
                tx.prepare(fmt::format("SELECT {} FROM orchestration_step_attempts WHERE run_id = ?1 AND status NOT IN "
                                       "{} ORDER BY node_id, attempt",
                                       kStepColumns, kTerminalStepStatuses)),
                "Prepare terminal step journal failed"));
            TRY_VOID(in_context(stmt.bind(1, current.id), "Read terminal step journal failed"));
            journal = TRY(collect_rows(stmt, map_step, "Decode terminal step journal failed"));
        }
        {
            constexpr std::string_view context = "Terminalize remaining orchestration steps failed";
            auto stmt = TRY(in_context(
                tx.prepare(fmt::format("UPDATE orchestration_step_attempts SET status = 'cancelled', "
                                       "finished_at = COALESCE(finished_at, ?1), updated_at = ?1 WHERE run_id = ?2 "
                                       "AND status NOT IN {}",
                                       kTerminalStepStatuses)),
                context));
            TRY_VOID(in_context(stmt.bind_all(now, current.id), context));
            TRY_VOID(in_context(stmt.run(), context));
        }
        // One event per cancelled attempt, such as from running to cancelled. The error is that of
        // the run, and the trigger member sets these apart from changes asked for on a single
        // step.
        for (OrchestrationStepAttempt const& step : journal) {
            Json payload = Json::object();
            payload["attempt"] = step.attempt;
            payload["from"] = std::string(as_str(step.status));
            payload["to"] = "cancelled";
            payload["sessionId"] = step.session_id ? Json(*step.session_id) : Json(nullptr);
            payload["error"] = error;
            payload["trigger"] = "run.terminalized";
            events.push_back(TRY(append_event_tx(tx, current.id, step.node_id, "step.status_changed", payload, now)));
        }
    }
    {
        constexpr std::string_view context = "Update orchestration run status failed";
        // The start time is set on the first move to Running and then kept: running at 100,
        // paused, running again at 300 leaves 100. The finish time is cleared for a target that is
        // not terminal. The error is overwritten even by null, so a later move without one clears
        // the old message.
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_runs SET status = ?1, error_message = ?2, "
                       "started_at = CASE WHEN ?3 THEN COALESCE(started_at, ?5) ELSE started_at END, "
                       "finished_at = CASE WHEN ?4 THEN ?5 ELSE NULL END, updated_at = ?5 WHERE id = ?6"),
            context));
        TRY_VOID(in_context(stmt.bind_all(as_str(target), input.error, target == OrchestrationRunStatus::Running,
                                          is_terminal(target), now, current.id),
                            context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    Json payload = Json::object();
    payload["from"] = std::string(as_str(current.status));
    payload["to"] = std::string(as_str(target));
    payload["error"] = error;
    events.push_back(TRY(append_event_tx(tx, current.id, std::nullopt, "run.status_changed", payload, now)));
    OrchestrationRun updated = TRY(read_run_tx(tx, current.id));
    TRY_VOID(transaction.commit("Commit run transition failed"));
    return RunTransition{std::move(updated), std::move(events)};
}

// Takes the lock but no transaction, since the three counts sit in one statement and so see one
// state of the database. Counts of 1, 0 and 2 refuse the run and appear in the message; three
// zeros pass.
Result<void> assert_orchestration_run_durable_zero(Database& db, std::string_view run_id) {
    TRY_VOID(non_empty(run_id, "runId"));
    auto guard = TRY(lock_orchestration(db, "Lock orchestration durable-zero proof failed"));
    constexpr std::string_view context = "Read orchestration durable-zero proof failed";
    auto stmt = TRY(in_context(
        guard.conn().prepare(
            "SELECT (SELECT COUNT(*) FROM orchestration_managed_sessions WHERE run_id = ?1 AND settled_at IS NULL), "
            "(SELECT COUNT(*) FROM orchestration_command_executions WHERE run_id = ?1 AND status = 'reserved'), "
            "(SELECT COUNT(*) FROM orchestration_review_executions WHERE run_id = ?1 AND status = 'reserved')"),
        context));
    TRY_VOID(in_context(stmt.bind(1, run_id), context));
    TRY_VOID(in_context(stmt.step(), context));
    std::int64_t const sessions = stmt.column_int64(0);
    std::int64_t const commands = stmt.column_int64(1);
    std::int64_t const reviews = stmt.column_int64(2);
    if (sessions > 0 || commands > 0 || reviews > 0)
        return std::unexpected(invalid_input(
            fmt::format("run {} still owns durable effects (active managed sessions: {}, reserved commands: {}, "
                        "reserved reviews: {})",
                        run_id, sessions, commands, reviews)));
    return {};
}

}  // namespace ravel::orchestration
