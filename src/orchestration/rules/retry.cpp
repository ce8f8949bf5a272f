/*
 * Retries a failed or cancelled step by adding a new pending attempt beside the old one, which
 * stays as history. Finished descendants get new attempts as well, since they were built on the
 * replaced result. Eligibility, budgets and attempt limits for the whole cascade are checked
 * before the first new attempt is inserted; then pending approvals are cancelled, a failed run is
 * queued again and events are appended. The writes rely on the caller's transaction to undo them
 * if a later step fails. Reassignment shares the eligibility rules, and for version-2 plans it
 * must keep the planned executor.
 */
#include "orchestration/rules/retry.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/random.h"
#include "core/text.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/budget.h"
#include "orchestration/rules/evidence.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

// Stored error texts are recognised by this prefix, which blocks reopening. If the wording
// changes, errors already stored are no longer recognised and their steps could be retried.
constexpr std::string_view kUnattestedPrefix = "Provider usage attestation unavailable after dispatch:";
// Attempt numbers are signed 64-bit, so a larger limit could not be compared with them
// meaningfully.
constexpr std::uint64_t kMaxDurableInteger = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A present attempt limit: a positive integer in the durable range.
Result<std::optional<std::uint64_t>> attempt_limit(Json const* value, std::string_view label) {
    // An absent limit means unlimited, but a present one that is zero, malformed or too large is
    // an error. Ignoring it would turn a damaged limit into no limit.
    if (!value) return std::optional<std::uint64_t>();
    auto limit = json_non_negative_integer(*value);
    if (!limit || *limit == 0 || *limit > kMaxDurableInteger)
        return std::unexpected(invalid_input(fmt::format("persisted {} must be a positive integer before retrying", label)));
    return limit;
}

}  // namespace

Result<V2DurableUsage> read_v2_durable_usage_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view context) {
    // Sums over all attempts of the run, earlier ones included, so a retry does not reset what was
    // spent. The cost counts as known only if the minimum flag is 1: with flags 1 and 0 and one
    // pending attempt, which counts as 1, the minimum is 0 and the total is unknown. A run without
    // attempts yields zero usage with known cost.
    auto stmt = TRY(in_context(
        tx.prepare("SELECT COALESCE(SUM(cost_usd), 0.0), COALESCE(MIN(CASE WHEN status IN ('pending', 'ready', "
                   "'skipped') THEN 1 ELSE cost_usd_known END), 1), COALESCE(SUM(input_tokens), 0), "
                   "COALESCE(SUM(output_tokens), 0) FROM orchestration_step_attempts WHERE run_id = ?1"),
        context));
    TRY_VOID(in_context(stmt.bind(1, run_id), context));
    // An aggregate without GROUP BY yields one row even for no matches, so a missing row is
    // treated as a database error.
    if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "Query returned no rows"));
    return V2DurableUsage{stmt.column_double(0), stmt.column_int64(1) == 1, stmt.column_int64(2), stmt.column_int64(3)};
}

// Adds what one more attempt of the node would reserve to what is already used. The flags ask for
// the one dimension named by kind. With 4.50 used and 1.25 reserved, the cost projection is 5.75.
Result<double> v2_blocked_budget_projection(OrchestrationTx& tx, OrchestrationRun const& run, std::string_view node_id,
                                            std::string_view kind, double durable) {
    Json const* node = TRY(orchestration_plan_node(run.plan, node_id));
    V2BudgetFlags const flags{kind == "cost", kind == "input_tokens", kind == "output_tokens"};
    V2BudgetReservation const reservation = TRY(v2_attempt_budget_reservation_tx(tx, run, *node, flags));
    double value = 0;
    if (kind == "cost") {
        value = reservation.cost_usd;
    } else if (kind == "input_tokens") {
        value = static_cast<double>(reservation.input_tokens);
    } else if (kind == "output_tokens") {
        value = static_cast<double>(reservation.output_tokens);
    } else {
        // An unknown kind sets none of the flags above and is refused here, instead of being
        // projected as zero.
        return std::unexpected(invalid_input(fmt::format("unsupported V2 attempt budget projection kind {}", kind)));
    }
    double const projected = durable + value;
    // Infinity, NaN and negative sums are refused. A NaN would otherwise pass the caller's
    // greater-than test as if it were within the limit.
    if (!std::isfinite(projected) || projected < 0)
        return std::unexpected(invalid_input(fmt::format("V2 {} budget projection overflowed", kind)));
    return projected;
}

// Applying it twice changes nothing: text that already starts with the prefix is returned trimmed,
// without a second prefix.
std::string unattested_provider_usage_error(std::string_view diagnostic) {
    std::string_view const trimmed = trim(diagnostic);
    if (trimmed.starts_with(kUnattestedPrefix)) return std::string(trimmed);
    return fmt::format("{} {}", kUnattestedPrefix, trimmed);
}

// Surrounding whitespace is ignored, but the prefix must stand at the start; a text that merely
// quotes it further on does not match.
bool is_unattested_provider_usage_error(std::string_view text) { return trim(text).starts_with(kUnattestedPrefix); }

// The strictest of three limits applies: the node's, the plan's and the run's. With limits 5 and 3
// and none on the run, a step at attempt 2 may create attempt 3, while a step at attempt 3 is
// refused because 4 exceeds 3. If none is set, the count is unlimited.
Result<void> ensure_retry_budget(OrchestrationRun const& run, OrchestrationStepAttempt const& step) {
    // Tested before the addition, because signed overflow is undefined behaviour.
    if (step.attempt == std::numeric_limits<std::int64_t>::max())
        return std::unexpected(invalid_input(fmt::format("step {} attempt overflow", step.node_id)));
    std::int64_t const next = step.attempt + 1;
    Json const* nodes = json_member(run.plan, "nodes");
    if (!nodes || !nodes->is_array()) return std::unexpected(invalid_input("plan.nodes must be an array"));
    Json const* node = nullptr;
    // The pointer refers into run.plan and is used only while the run is alive. If an id occurs
    // twice, the first node is taken.
    for (Json const& candidate : *nodes) {
        Json const* id = json_member(candidate, "id");
        if (id && id->is_string() && id->get<std::string>() == step.node_id) {
            node = &candidate;
            break;
        }
    }
    if (!node) return std::unexpected(invalid_input(fmt::format("step {} is absent from persisted plan", step.node_id)));
    std::optional<std::uint64_t> smallest;
    auto consider = [&](std::optional<std::uint64_t> limit) {
        if (limit && (!smallest || *limit < *smallest)) smallest = limit;
    };
    // A retry member that is not an object is treated like an absent one and sets no limit.
    Json const* retry = json_member(*node, "retry");
    consider(TRY(attempt_limit(retry && retry->is_object() ? json_member(*retry, "maxAttempts") : nullptr,
                               fmt::format("plan.nodes[{}].retry.maxAttempts", step.node_id))));
    Json const* plan_budget = json_member(run.plan, "budget");
    consider(TRY(attempt_limit(plan_budget ? json_member(*plan_budget, "maxNodeAttempts") : nullptr,
                               "plan.budget.maxNodeAttempts")));
    consider(TRY(attempt_limit(json_member(run.budget, "maxNodeAttempts"), "run.budget.maxNodeAttempts")));
    if (smallest && *smallest < static_cast<std::uint64_t>(next))
        return std::unexpected(invalid_input(fmt::format("step {} cannot create attempt {}; persisted retry limit is {}",
                                                         step.node_id, next, *smallest)));
    return {};
}

// Usage is read once and each limited dimension is tested against it on its own, so one exhausted
// dimension is enough to refuse.
Result<void> ensure_v2_reopen_budget_allows_attempt_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                       std::string_view node_id) {
    V2DurableUsage const usage = TRY(read_v2_durable_usage_tx(tx, run.id, "Read V2 reopen budget usage failed"));
    struct Dimension {
        std::string_view member, kind;
        double durable;
    };
    for (Dimension const& d : {Dimension{"maxCostUsd", "cost", usage.cost_usd},
                               Dimension{"maxInputTokens", "input_tokens", static_cast<double>(usage.input_tokens)},
                               Dimension{"maxOutputTokens", "output_tokens", static_cast<double>(usage.output_tokens)}}) {
        // A dimension without a limit is skipped, which is why an unknown cost blocks reopening
        // only when maxCostUsd is set. With that limit, the sum could understate the real cost and
        // the comparison would prove nothing.
        if (!json_member(run.budget, d.member)) continue;
        if (d.kind == "cost" && !usage.cost_known)
            return std::unexpected(
                invalid_input("V2 terminal accounting has unknown cost under maxCostUsd and cannot be reopened"));
        double const limit = TRY(v2_budget_limit(run, d.member));
        double const projected = TRY(v2_blocked_budget_projection(tx, run, node_id, d.kind, d.durable));
        // Reaching the limit exactly is allowed: with a limit of 10, 8 used and 2 reserved passes,
        // while 2.5 reserved gives 10.5 and is refused.
        if (projected > limit)
            return std::unexpected(invalid_input(
                fmt::format("V2 step {} cannot be reopened because its frozen {} budget would be exhausted ({} > {})",
                            node_id, d.member, budget_number_text(projected), budget_number_text(limit))));
    }
    return {};
}

// Callers must go on with the returned attempt, not the one they passed in, because settling the
// accounting can replace it. The status is not checked for retry here; that is left to the caller.
Result<OrchestrationStepAttempt> ensure_orchestration_attempt_may_be_reopened_tx(OrchestrationTx& tx,
                                                                                 OrchestrationRun const& run,
                                                                                 OrchestrationStepAttempt const& step,
                                                                                 std::int64_t now) {
    // Both texts are tested because the marker can sit on the run or on the step, and unmeasured
    // usage would make the budget check below meaningless.
    if (run.error_message && is_unattested_provider_usage_error(*run.error_message))
        return std::unexpected(invalid_input(
            "the run cannot be retried or reassigned because provider usage after dispatch was not attested"));
    if (step.error_message && is_unattested_provider_usage_error(*step.error_message))
        return std::unexpected(invalid_input(
            "the step cannot be retried or reassigned because provider usage after dispatch was not attested"));
    OrchestrationStepAttempt attempt = step;
    if (TRY(orchestration_run_is_v2(run))) {
        Json const* node = TRY(orchestration_plan_node(run.plan, step.node_id));
        bool const terminal =
            step.status == OrchestrationStepStatus::Failed || step.status == OrchestrationStepStatus::Cancelled;
        // Settling applies only to an agent_task that ended as failed or cancelled and had a
        // session. Other attempts go on as they were read.
        if (terminal && step.session_id &&
            orchestration_node_kind(*node) == std::optional<std::string_view>("agent_task")) {
            auto settled = TRY(reconcile_v2_terminal_attempt_accounting_tx(tx, run, step, now));
            // An unsettled attempt may still lack usage in the stored totals, so reopening now
            // could overspend.
            if (!settled)
                return std::unexpected(invalid_input(fmt::format(
                    "V2 step {} terminal accounting is not settled; retry or reassignment is unsafe", step.node_id)));
            attempt = std::move(settled->step);
        }
        // Comes after settling, so that the sum over the attempts is read as settling left it.
        TRY_VOID(ensure_v2_reopen_budget_allows_attempt_tx(tx, run, step.node_id));
    }
    constexpr std::string_view context = "Read terminal budget authority failed";
    // This applies to older plans too. One exhaustion event in the journal blocks reopening for
    // good, even if the limits above would allow another attempt.
    auto stmt = TRY(in_context(tx.prepare("SELECT EXISTS(SELECT 1 FROM orchestration_events WHERE run_id = ?1 "
                                          "AND event_type = 'run.budget_exhausted')"),
                               context));
    TRY_VOID(in_context(stmt.bind(1, run.id), context));
    // EXISTS returns one row in either case, so only errors need handling here and the answer is
    // in the column.
    TRY_VOID(in_context(stmt.step(), context));
    if (stmt.column_int64(0) != 0)
        return std::unexpected(
            invalid_input("the run cannot be reopened after its frozen orchestration budget was exhausted"));
    return attempt;
}

// Returns the finished descendants that need a new attempt and writes nothing itself. If b has
// succeeded and c is pending, the result holds b alone: c has not started, so its present attempt
// can still be used. A descendant in another state, such as running, refuses the retry because it
// is working on the result about to be replaced.
Result<std::vector<OrchestrationStepAttempt>> preflight_retry_cascade_tx(OrchestrationTx& tx,
                                                                         OrchestrationRun const& run,
                                                                         OrchestrationStepAttempt const& step,
                                                                         std::string_view step_id) {
    TRY_VOID(ensure_retry_budget(run, step));
    std::vector<OrchestrationStepAttempt> cascade;
    for (std::string const& descendant : TRY(plan_descendants(run.plan, step_id))) {
        OrchestrationStepAttempt latest = TRY(read_step_tx(tx, run.id, descendant, std::nullopt));
        if (is_terminal(latest.status)) {
            // Descendants use up their own limits as well. One that stands at attempt 3 with a
            // limit of 3 refuses the whole retry, before anything is inserted.
            TRY_VOID(ensure_retry_budget(run, latest));
            cascade.push_back(std::move(latest));
        } else if (latest.status != OrchestrationStepStatus::Pending && latest.status != OrchestrationStepStatus::Ready) {
            return std::unexpected(invalid_input(fmt::format("step {} cannot be retried while descendant {} is {}",
                                                             step_id, descendant, as_str(latest.status))));
        }
    }
    return cascade;
}

// The new row takes over the node and the input with the attempt number raised by one. Output
// starts as an empty object and the cost as known, since nothing has been spent yet; the session
// and error of the source are not carried over. The executor is a separate argument so that it can
// differ from the source's.
Result<OrchestrationStepAttempt> insert_pending_attempt_copy_tx(OrchestrationTx& tx,
                                                                OrchestrationStepAttempt const& source,
                                                                Json const& executor, std::int64_t now) {
    // Checked here as well, so that the addition below does not depend on a caller having run
    // ensure_retry_budget.
    if (source.attempt == std::numeric_limits<std::int64_t>::max())
        return std::unexpected(invalid_input(fmt::format("step {} attempt overflow", source.node_id)));
    std::string const executor_text = TRY(json_string(executor, "step executor"));
    std::string const input_text = TRY(json_string(source.input, "step input"));
    {
        // The inner block ends the statement's lifetime before the new row is read back.
        constexpr std::string_view context = "Insert orchestration retry attempt failed";
        auto stmt = TRY(in_context(
            tx.prepare("INSERT INTO orchestration_step_attempts (id, run_id, node_id, attempt, status, executor_json, "
                       "input_json, output_json, cost_usd_known, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                       "'pending', ?5, ?6, '{}', 1, ?7, ?7)"),
            context));
        TRY_VOID(in_context(stmt.bind_all(uuid_v4(), source.run_id, source.node_id, source.attempt + 1, executor_text,
                                          input_text, now),
                            context));
        TRY_VOID(in_context(stmt.run(), context));
    }
    // Reading the row back gives the caller the columns the insert did not name as the database
    // filled them.
    return read_step_tx(tx, source.run_id, source.node_id, source.attempt + 1);
}

// Expects the list from preflight_retry_cascade_tx, whose limits are not checked again here. Each
// descendant keeps its own executor, and the result is in the same order as the input.
Result<std::vector<OrchestrationStepAttempt>> insert_retry_descendants_tx(
    OrchestrationTx& tx, std::vector<OrchestrationStepAttempt> const& cascade, std::int64_t now) {
    std::vector<OrchestrationStepAttempt> created;
    for (OrchestrationStepAttempt const& descendant : cascade)
        created.push_back(TRY(insert_pending_attempt_copy_tx(tx, descendant, descendant.executor, now)));
    return created;
}

// Covers the step and its descendants, whether or not they had started, so it can be wider than
// the retry cascade.
Result<std::set<std::string>> approval_scope_for_step(Json const& plan, std::string_view step_id) {
    std::vector<std::string> const descendants = TRY(plan_descendants(plan, step_id));
    std::set<std::string> scope(descendants.begin(), descendants.end());
    scope.emplace(step_id);
    return scope;
}

// The update does not check the present status, and the event states a change from failed, so
// callers must have established that first. Clearing error_message also removes an
// unattested-usage marker from the run; the eligibility check has to read it before this point.
Result<OrchestrationEvent> reopen_failed_run_tx(OrchestrationTx& tx, std::string_view run_id,
                                                std::string_view context, std::string_view trigger, std::int64_t now) {
    auto stmt = TRY(in_context(tx.prepare("UPDATE orchestration_runs SET status = 'queued', finished_at = NULL, "
                                          "error_message = NULL, updated_at = ?1 WHERE id = ?2"),
                               context));
    TRY_VOID(in_context(stmt.bind_all(now, run_id), context));
    TRY_VOID(in_context(stmt.run(), context));
    Json payload = Json::object();
    payload["from"] = "failed";
    payload["to"] = "queued";
    payload["error"] = nullptr;
    payload["trigger"] = trigger;
    return append_event_tx(tx, run_id, std::nullopt, "run.status_changed", payload, now);
}

// Takes the newly created attempts, not the ones they replace, which is why the previous number is
// one lower: a descendant copied from attempt 2 is listed with attempt 3 and previousAttempt 2.
Json invalidated_descendants(std::vector<OrchestrationStepAttempt> const& descendants) {
    Json list = Json::array();
    for (OrchestrationStepAttempt const& d : descendants) {
        Json item = Json::object();
        item["stepId"] = d.node_id;
        item["attempt"] = d.attempt;
        item["previousAttempt"] = d.attempt - 1;
        list.push_back(std::move(item));
    }
    return list;
}

Result<RetryOutcome> retry_orchestration_step_tx(OrchestrationTx& tx, std::string_view run_id,
                                                 std::string_view step_id, std::int64_t now) {
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    // A failed run passes and is reopened below. A run that is still in progress passes too and
    // keeps its status.
    if (run.status == OrchestrationRunStatus::Succeeded || run.status == OrchestrationRunStatus::Cancelled)
        return std::unexpected(
            invalid_input(fmt::format("step cannot be retried after run became {}", as_str(run.status))));
    OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    OrchestrationStepAttempt const step = TRY(ensure_orchestration_attempt_may_be_reopened_tx(tx, run, latest, now));
    // Tests the attempt returned by the eligibility check, not the one first read. A step in
    // another state can therefore be refused earlier for a different reason, such as its budget.
    if (step.status != OrchestrationStepStatus::Failed && step.status != OrchestrationStepStatus::Cancelled)
        return std::unexpected(
            invalid_input(fmt::format("only failed or cancelled steps can be retried, found {}", as_str(step.status))));
    std::vector<OrchestrationStepAttempt> const cascade = TRY(preflight_retry_cascade_tx(tx, run, step, step_id));
    bool const reopen_run = run.status == OrchestrationRunStatus::Failed;
    // Queuing a failed run makes it active again, so it must not meet another active run of the
    // same project. This is settled before attempts are inserted; a run that has not failed needs
    // no such test.
    if (reopen_run) {
        std::string const key = TRY(ensure_run_project_key_tx(tx, run));
        TRY_VOID(ensure_no_other_active_run_tx(tx, key, run.project_path, run.id));
    }
    OrchestrationStepAttempt created = TRY(insert_pending_attempt_copy_tx(tx, step, step.executor, now));
    std::vector<OrchestrationStepAttempt> const descendants = TRY(insert_retry_descendants_tx(tx, cascade, now));
    std::set<std::string> const scope = TRY(approval_scope_for_step(run.plan, step_id));
    // Pending approvals refer to work that is now being redone. The scope includes descendants
    // that kept their attempt, because what they waited on has changed as well.
    TRY_VOID(cancel_pending_approvals_tx(
        tx, run.id, &scope,
        fmt::format("Approval expired because step {} was retried at attempt {}.", step_id, created.attempt), now));
    // Stays empty when the run had not failed, which tells the caller that no run status event was
    // written.
    std::optional<OrchestrationEvent> run_event;
    if (reopen_run) {
        run_event = TRY(reopen_failed_run_tx(tx, run.id, "Reopen orchestration run for retry failed",
                                             "step.retry_requested", now));
    }
    Json payload = Json::object();
    payload["attempt"] = created.attempt;
    payload["previousAttempt"] = step.attempt;
    payload["invalidatedDescendants"] = invalidated_descendants(descendants);
    // Appended after the run event, so for a failed run the journal shows the reopening before the
    // retry that caused it.
    OrchestrationEvent step_event =
        TRY(append_event_tx(tx, run.id, std::string(step_id), "step.retry_requested", payload, now));
    return RetryOutcome{std::move(created), std::move(run_event), std::move(step_event)};
}

// Runs that are not version 2 accept any executor. For the others the given executor must equal
// the plan's as JSON, and a node without one compares as null, so only a null executor matches it.
Result<void> ensure_v2_reassignment_preserves_frozen_executor(OrchestrationRun const& run, std::string_view step_id,
                                                              Json const& executor) {
    if (!TRY(orchestration_run_is_v2(run))) return {};
    Json const* node = TRY(orchestration_plan_node(run.plan, step_id));
    Json const* frozen = json_member(*node, "executor");
    if (json_equal(frozen ? *frozen : Json(nullptr), executor)) return {};
    return std::unexpected(invalid_input(
        fmt::format("V2 step {} cannot be reassigned to a different executor; its compiled route is frozen", step_id)));
}

}  // namespace ravel::orchestration
