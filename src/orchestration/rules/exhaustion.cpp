/*
 * Decides whether one named budget limit of a run is used up, and either returns the figures that
 * show it or an invalid-input error. The kind picks a plan key, a label and a consumed amount
 * taken from durable usage, the plan's node list or the clock. A limit already crossed is proof by
 * itself. Cost and token kinds still within the limit go on to a second test, where the blocked
 * step's projected usage must cross it. Reads go through the caller's transaction, so usage, step
 * status and projection belong together.
 */
#include "orchestration/rules/exhaustion.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/budget.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/retry.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

Result<V2BudgetExhaustionProof> prove_v2_budget_exhaustion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                              TerminalizeV2BudgetInput const& input, std::int64_t now) {
    V2DurableUsage const usage = TRY(read_v2_durable_usage_tx(tx, run.id, "Read durable V2 budget usage failed"));
    // The finite test is needed beside the sign test because NaN compares false with everything
    // and would pass as not negative.
    if (!std::isfinite(usage.cost_usd) || usage.cost_usd < 0 || usage.input_tokens < 0 || usage.output_tokens < 0)
        return std::unexpected(invalid_input("durable V2 usage is invalid and cannot authorize budget terminalization"));
    std::string const kind(trim(input.kind));
    std::string_view key;
    std::string_view label;
    double consumed = 0;
    if (kind == "cost") {
        key = "maxCostUsd", label = "Cost", consumed = usage.cost_usd;
    } else if (kind == "input_tokens") {
        key = "maxInputTokens", label = "Input-token", consumed = static_cast<double>(usage.input_tokens);
    } else if (kind == "output_tokens") {
        key = "maxOutputTokens", label = "Output-token", consumed = static_cast<double>(usage.output_tokens);
    } else if (kind == "max_steps") {
        // Steps are counted as nodes in the frozen plan, whether or not they have run.
        Json const* nodes = json_member(run.plan, "nodes");
        if (!nodes || !nodes->is_array()) return std::unexpected(invalid_input("frozen V2 plan has no node list"));
        key = "maxSteps", label = "Step", consumed = static_cast<double>(nodes->size());
    } else if (kind == "duration") {
        if (!run.started_at)
            return std::unexpected(invalid_input("V2 duration exhaustion requires a durable run start time"));
        std::int64_t elapsed = 0;
        // A subtraction that overflows is saturated by direction: the maximum when now is later
        // than the start, otherwise zero. The clamp below also turns a clock behind the start into
        // zero, so a start of 5000 and a now of 4000 count as no elapsed time.
        if (__builtin_sub_overflow(now, *run.started_at, &elapsed))
            elapsed = now > *run.started_at ? std::numeric_limits<std::int64_t>::max() : 0;
        key = "maxDurationMs", label = "Duration", consumed = static_cast<double>(std::max<std::int64_t>(elapsed, 0));
    } else {
        return std::unexpected(invalid_input(fmt::format("unsupported V2 budget exhaustion kind {}", input.kind)));
    }
    double const limit = TRY(v2_budget_limit(run, key));
    V2BudgetExhaustionProof proof;
    proof.kind = kind;
    proof.limit = limit;
    proof.consumed = consumed;
    proof.blocked_step_id = input.blocked_step_id;
    // Duration is exhausted on reaching the limit, while the other kinds must exceed it: 60000 ms
    // against 60000 is proof, 10 steps against 10 is not.
    if (kind == "duration" && consumed >= limit) {
        proof.actual = consumed;
    } else if (kind == "cost" && !usage.cost_known) {
        // With an unknown cost no true figure exists, so the limit stands in as the actual value.
        // No blocked step is needed here, and consumed keeps the durable sum that was read.
        proof.actual = limit;
        proof.error = "Cost budget exhausted because durable actual cost is unknown";
        return proof;
    } else if (consumed > limit) {
        proof.actual = consumed;
    } else if (kind == "max_steps" || kind == "duration") {
        return std::unexpected(invalid_input(fmt::format("durable V2 {} value {} does not exhaust limit {}", kind,
                                                         budget_number_text(consumed), budget_number_text(limit))));
    } else {
        // Only cost and token kinds within their limit arrive here, and they need a step whose
        // admission would cross it.
        std::string const blocked = input.blocked_step_id ? std::string(trim(*input.blocked_step_id)) : std::string();
        if (blocked.empty())
            return std::unexpected(invalid_input(fmt::format("V2 {} admission exhaustion requires blockedStepId", kind)));
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, blocked, std::nullopt));
        // A step past pending or ready has already been scheduled, so the budget cannot be what
        // holds it back.
        if (latest.status != OrchestrationStepStatus::Pending && latest.status != OrchestrationStepStatus::Ready)
            return std::unexpected(invalid_input(
                fmt::format("V2 budget blocked step {} is {}, not unscheduled", blocked, as_str(latest.status))));
        double const projected = TRY(v2_blocked_budget_projection(tx, run, blocked, kind, consumed));
        // With a limit of 100 and 80 consumed, a projection of 120 is proof and one of exactly 100
        // is not. The negated form also rejects NaN.
        if (!(projected > limit))
            return std::unexpected(invalid_input(fmt::format("durable V2 {} usage/projection {} does not exceed limit {}",
                                                             kind, budget_number_text(projected),
                                                             budget_number_text(limit))));
        proof.actual = projected;
        // The trimmed id that was looked up replaces the raw input copied earlier.
        proof.blocked_step_id = blocked;
    }
    proof.error = fmt::format("{} budget exhausted ({} >/= {})", label, budget_number_text(proof.actual),
                              budget_number_text(limit));
    return proof;
}

}  // namespace ravel::orchestration
