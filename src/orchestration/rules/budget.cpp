/*
 * Admits step attempts into a run's cost, token and duration budget and later checks that an
 * admitted attempt may still act. Admission builds a reservation from the estimates in the frozen
 * plan, adds it to recorded usage and to what active attempts hold, and writes it to the attempt's
 * row with an admission time. A writer also reserves for the review gates ahead of its merge, so
 * such a gate reserves nothing for itself once that earlier charge is proven. The later effect
 * check depends on the stored admission time, so admission has to come first.
 */
#include "orchestration/rules/budget.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/app_error.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/plan_policy.h"
#include "orchestration/rules/gate_proofs.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/merge_completion.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

// Signed overflow is undefined in C++, so the builtin does the sum and reports it: the largest
// 64-bit value plus 1 gives no value instead of a negative total.
std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// Either spelling of the key will do, and its value is not looked at; the caller only needs to
// know that usage was reported.
bool has_key(Json const& object, std::string_view a, std::string_view b) {
    return json_member(object, a) || json_member(object, b);
}

// The node's estimate, only asked for where the budget needs it.
Result<std::int64_t> estimate(Json const& node, std::string_view key, std::string_view node_id) {
    return v2_node_estimate_i64(node, key, node_id);
}

}  // namespace

// Writes the shortest digits that read back to the same double, without an exponent: 0.25 stays
// 0.25 and 1e21 becomes 1 followed by 21 zeros. The buffer has room for the largest double, which
// has 309 digits before the point.
std::string budget_number_text(double value) {
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc()) return fmt::format("{}", value);
    return std::string(buffer, end);
}

// Computes what one node may use, from its estimates and its executor's rates. The flags say which
// limits the run has, so a missing estimate or rate is an error only where a limit needs it.
Result<V2BudgetReservation> v2_node_budget_reservation(Json const& node, V2BudgetFlags flags) {
    Json const* id_value = json_member(node, "id");
    if (!id_value || !id_value->is_string()) return std::unexpected(invalid_input("V2 reservation node has no id"));
    std::string const id = id_value->get<std::string>();
    Json const* executor = json_member(node, "executor");
    // A node without an executor has no usage to estimate and needs neither estimates nor rates.
    if (!executor || executor->is_null()) return V2BudgetReservation{};
    std::int64_t input = 0;
    std::int64_t output = 0;
    // A cost limit needs both token estimates, even in a run that has no token limits, because the
    // price is worked out from them.
    if (flags.cost || flags.input_tokens) input = TRY(estimate(node, "inputTokens", id));
    if (flags.cost || flags.output_tokens) output = TRY(estimate(node, "outputTokens", id));
    V2BudgetReservation reservation;
    if (flags.cost) {
        Json const* input_rate = json_member(*executor, "inputUsdPerMillionTokens");
        if (!input_rate || !v2_finite_non_negative(*input_rate))
            return std::unexpected(
                invalid_input(fmt::format("V2 cost budget cannot admit node {} without a frozen input rate", id)));
        Json const* output_rate = json_member(*executor, "outputUsdPerMillionTokens");
        if (!output_rate || !v2_finite_non_negative(*output_rate))
            return std::unexpected(
                invalid_input(fmt::format("V2 cost budget cannot admit node {} without a frozen output rate", id)));
        // Rates are per million tokens: 200000 input tokens at 3 and 10000 output tokens at 15
        // give (150000 + 600000) / 1000000 = 0.75.
        double const cost = (output_rate->get<double>() * static_cast<double>(output) +
                             input_rate->get<double>() * static_cast<double>(input)) /
                            1000000.0;
        if (!std::isfinite(cost) || cost < 0)
            return std::unexpected(
                invalid_input(fmt::format("V2 cost reservation for node {} is outside the durable range", id)));
        reservation.cost_usd = cost;
    }
    // Estimates that were fetched just for the price are left out of the reservation when their
    // own limit is absent.
    if (flags.input_tokens) reservation.input_tokens = input;
    if (flags.output_tokens) reservation.output_tokens = output;
    return reservation;
}

// Tells whether a review gate's use was already charged to the writers it reviews. For each
// eligible writer it needs a succeeded latest attempt, a merge proof, a completed review of that
// very merge, and a completion that agrees with the stored step. Missing evidence gives false and
// not an error, so the caller then reserves for the gate in full.
Result<bool> v2_review_gate_charge_is_durably_proven_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                        std::string_view gate_id) {
    std::vector<std::string> const writers = TRY(eligible_premerge_writers(run.plan, gate_id));
    // Without this, a gate with no eligible writers would pass the loop untouched and count as
    // proven.
    if (writers.empty()) return false;
    for (std::string const& writer : writers) {
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, writer, std::nullopt));
        if (latest.status != OrchestrationStepStatus::Succeeded || !latest.session_id) return false;
        auto merge = completed_writer_merge_proof_tx(tx, run.id, latest);
        if (!merge) return false;
        std::optional<std::string> result_text;
        {
            constexpr std::string_view context = "Read precharged review proof failed";
            // The query binds both shas and the target branch, so a review of another snapshot of
            // the same attempt does not count.
            auto stmt = TRY(in_context(
                tx.prepare("SELECT result_json FROM orchestration_review_executions WHERE run_id = ?1 AND step_id = ?2 "
                           "AND attempt = ?3 AND gate_id = ?4 AND source_sha = ?5 AND target_sha = ?6 "
                           "AND target_branch = ?7 AND status = 'completed'"),
                context));
            TRY_VOID(in_context(stmt.bind_all(run.id, writer, latest.attempt, gate_id, merge->source_sha,
                                              merge->target_sha, merge->target_branch),
                                context));
            if (!TRY(in_context(stmt.step(), context))) return false;
            result_text = stmt.column_optional_text(0);
        }
        if (!result_text) return false;
        auto result = parse_json(*result_text);
        if (!result) return false;
        // The review must have succeeded and reported its cost and both token counts; without
        // those figures there is no sign that its use was charged.
        Json const* success = json_member(*result, "success");
        if (!success || !success->is_boolean() || !success->get<bool>() || !has_key(*result, "costUsd", "cost_usd") ||
            !has_key(*result, "inputTokens", "input_tokens") || !has_key(*result, "outputTokens", "output_tokens"))
            return false;
        auto completion = authoritative_writer_merge_completion_tx(tx, run, latest, *merge);
        if (!completion) return false;
        // The stored step must equal the completion worked out again from the proof. Whether a
        // cost is present is compared first, so an unknown cost differs from 0 and the values are
        // dereferenced only when both exist. The cost comparison is exact, without a tolerance.
        if (!json_equal(completion->output, latest.output) ||
            completion->cost_usd.has_value() != latest.cost_usd.has_value() ||
            (completion->cost_usd && *completion->cost_usd != *latest.cost_usd) ||
            completion->input_tokens != latest.input_tokens || completion->output_tokens != latest.output_tokens)
            return false;
    }
    return true;
}

// Starts with the node's own reservation, or nothing for a review already paid for, and for a
// writer adds the review gates that it must pass before merging. A writer at 0.75 with two such
// gates at 0.10 reserves 0.95.
Result<V2BudgetReservation> v2_attempt_budget_reservation_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                             Json const& node, V2BudgetFlags flags) {
    Json const* id = json_member(node, "id");
    if (!id || !id->is_string()) return std::unexpected(invalid_input("V2 reservation node has no id"));
    V2BudgetReservation total;
    // The kind is tested first, so the proof and its queries run for review gates alone.
    bool const prepaid_review = orchestration_node_kind(node) == std::optional<std::string_view>("review_gate") &&
                                TRY(v2_review_gate_charge_is_durably_proven_tx(tx, run, id->get<std::string>()));
    if (!prepaid_review) {
        total = TRY(v2_node_budget_reservation(node, flags));
        if (!std::isfinite(total.cost_usd) || total.cost_usd < 0)
            return std::unexpected(invalid_input("V2 cost reservation total overflowed"));
    }
    if (!orchestration_node_is_writer(node)) return total;
    std::string const writer = id->get<std::string>();
    Json const* nodes = json_member(run.plan, "nodes");
    if (!nodes || !nodes->is_array()) return std::unexpected(invalid_input("frozen V2 plan has no node list"));
    GateGraph const graph = TRY(orchestration_gate_graph(run.plan));
    for (Json const& candidate : *nodes) {
        Json const* gate_id = json_member(candidate, "id");
        if (!gate_id || !gate_id->is_string()) continue;
        if (orchestration_node_kind(candidate) != std::optional<std::string_view>("review_gate")) continue;
        Json const* workspace = json_member(candidate, "workspace");
        Json const* access = workspace ? json_member(*workspace, "access") : nullptr;
        if (!access || *access != "read_only") continue;
        std::string const gate = gate_id->get<std::string>();
        // A gate counts if it is first in line before this writer's merge and no other writer
        // stands upstream of it. These are the gates whose cost belongs to this writer.
        if (!TRY(gate_is_first_premerge_frontier(run.plan, writer, gate, graph.children))) continue;
        if (TRY(gate_has_foreign_writer_ancestor(run.plan, writer, gate, graph.parents))) continue;
        V2BudgetReservation const review = TRY(v2_node_budget_reservation(candidate, flags));
        // The total is checked after each addition, so an overflow is caught at the gate that
        // causes it and not written as a budget figure.
        total.cost_usd += review.cost_usd;
        if (!std::isfinite(total.cost_usd) || total.cost_usd < 0)
            return std::unexpected(invalid_input("V2 cost reservation total overflowed"));
        auto input = checked_add(total.input_tokens, review.input_tokens);
        if (!input) return std::unexpected(invalid_input("V2 input-token reservation total overflowed"));
        auto output = checked_add(total.output_tokens, review.output_tokens);
        if (!output) return std::unexpected(invalid_input("V2 output-token reservation total overflowed"));
        total.input_tokens = *input;
        total.output_tokens = *output;
    }
    return total;
}

// Run before an admitted attempt has an effect. It returns the run's deadline, so that the caller
// can bound the work by it, or no value when the run has no duration limit.
Result<std::optional<std::int64_t>> validate_v2_attempt_effect_budget_tx(OrchestrationTx& tx,
                                                                         OrchestrationRun const& run,
                                                                         OrchestrationStepAttempt const& step,
                                                                         std::string_view effect, std::int64_t now) {
    {
        constexpr std::string_view context = "Read V2 effect budget admission failed";
        auto stmt =
            TRY(in_context(tx.prepare("SELECT budget_admitted_at FROM orchestration_step_attempts WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, step.id), context));
        if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "Query returned no rows"));
        // An empty admission time means that no budget was reserved for this attempt, so the
        // effect is refused even if the run has no limits.
        if (stmt.column_is_null(0))
            return std::unexpected(invalid_input(fmt::format("V2 {} attempt {} for {} has no durable budget admission",
                                                             effect, step.attempt, step.node_id)));
    }
    auto limit = TRY(v2_budget_i64(json_member(run.budget, "maxDurationMs"), "maxDurationMs"));
    if (!limit) return std::optional<std::int64_t>();
    if (!run.started_at)
        return std::unexpected(invalid_input(fmt::format("V2 {} has no durable duration-budget start time", effect)));
    // The deadline is a point in time and excludes itself: a start at 1000 with a limit of 5000
    // gives 6000, so 5999 passes and 6000 is refused.
    auto deadline = checked_add(*run.started_at, *limit);
    if (!deadline)
        return std::unexpected(invalid_input("V2 duration budget deadline exceeds the durable timestamp range"));
    if (now >= *deadline)
        return std::unexpected(invalid_input(
            fmt::format("V2 {} denied because run {} reached its backend duration deadline", effect, run.id)));
    return deadline;
}

// Runs all checks first and writes the reservation last, so a refused attempt keeps its row
// unchanged. The sums and the update belong in one transaction, or two attempts could both count
// the same free budget.
Result<void> admit_v2_step_budget_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                     OrchestrationStepAttempt const& step, std::int64_t now) {
    {
        constexpr std::string_view context = "Read V2 attempt budget admission failed";
        auto stmt =
            TRY(in_context(tx.prepare("SELECT budget_admitted_at FROM orchestration_step_attempts WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, step.id), context));
        if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "Query returned no rows"));
        // A repeated call for an admitted attempt succeeds at once. Nothing is reserved a second
        // time, and the deadline is not tested again.
        if (!stmt.column_is_null(0)) return {};
    }
    if (auto limit = TRY(v2_budget_i64(json_member(run.budget, "maxDurationMs"), "maxDurationMs"))) {
        if (!run.started_at)
            return std::unexpected(invalid_input("V2 running run has no durable duration-budget start time"));
        auto deadline = checked_add(*run.started_at, *limit);
        if (!deadline)
            return std::unexpected(invalid_input("V2 duration budget deadline exceeds the durable timestamp range"));
        if (now >= *deadline)
            return std::unexpected(invalid_input(fmt::format(
                "V2 duration budget cannot admit node {} because its backend deadline has elapsed", step.node_id)));
    }
    Json const* node = TRY(orchestration_plan_node(run.plan, step.node_id));
    std::optional<double> max_cost;
    if (Json const* cost = json_member(run.budget, "maxCostUsd")) {
        if (!v2_finite_non_negative(*cost)) return std::unexpected(invalid_input("V2 budget.maxCostUsd is invalid"));
        max_cost = cost->get<double>();
    }
    auto const max_input = TRY(v2_budget_i64(json_member(run.budget, "maxInputTokens"), "maxInputTokens"));
    auto const max_output = TRY(v2_budget_i64(json_member(run.budget, "maxOutputTokens"), "maxOutputTokens"));
    // A limit of 0 is still a limit: the flag is set by its presence, and only a reservation of
    // zero can then fit.
    V2BudgetFlags const flags{max_cost.has_value(), max_input.has_value(), max_output.has_value()};
    V2BudgetReservation const reservation = TRY(v2_attempt_budget_reservation_tx(tx, run, *node, flags));

    // Durable figures are usage already recorded for the run. Active figures are reservations held
    // by attempts that are running, verifying, awaiting approval or merging; they drop out of the
    // sum when an attempt leaves those states.
    double durable_cost = 0;
    bool cost_known = true;
    std::int64_t durable_input = 0, durable_output = 0;
    double active_cost = 0;
    std::int64_t active_input = 0, active_output = 0;
    {
        constexpr std::string_view context = "Aggregate V2 budget admission failed";
        // The MIN acts as an "all known" test: a pending attempt counts as 1, a finished one with
        // a known cost as 1 and one with an unknown cost as 0, which makes the result 0. COALESCE
        // covers sums and minima over no rows, which SQL gives as NULL.
        auto stmt = TRY(in_context(
            tx.prepare("SELECT COALESCE(SUM(cost_usd), 0.0), "
                       "COALESCE(MIN(CASE WHEN status IN ('pending', 'ready', 'skipped') THEN 1 ELSE cost_usd_known END), 1), "
                       "COALESCE(SUM(input_tokens), 0), COALESCE(SUM(output_tokens), 0), "
                       "COALESCE(SUM(CASE WHEN status IN ('running', 'verifying', 'waiting_approval', 'merging') "
                       "THEN reserved_cost_usd ELSE 0.0 END), 0.0), "
                       "COALESCE(SUM(CASE WHEN status IN ('running', 'verifying', 'waiting_approval', 'merging') "
                       "THEN reserved_input_tokens ELSE 0 END), 0), "
                       "COALESCE(SUM(CASE WHEN status IN ('running', 'verifying', 'waiting_approval', 'merging') "
                       "THEN reserved_output_tokens ELSE 0 END), 0) "
                       "FROM orchestration_step_attempts WHERE run_id = ?1"),
            context));
        TRY_VOID(in_context(stmt.bind(1, run.id), context));
        if (!TRY(in_context(stmt.step(), context))) return std::unexpected(database_error(context, "Query returned no rows"));
        durable_cost = stmt.column_double(0);
        cost_known = stmt.column_int64(1) == 1;
        durable_input = stmt.column_int64(2);
        durable_output = stmt.column_int64(3);
        active_cost = stmt.column_double(4);
        active_input = stmt.column_int64(5);
        active_output = stmt.column_int64(6);
    }
    // Backpressure is a separate error because the attempt would fit if active attempts held
    // nothing, so it may fit once they finish. Exceeding the limit without them is an
    // invalid-input error.
    auto backpressure = [&](std::string_view kind) {
        return AppError::orchestration_budget_backpressure(run.id, step.node_id, step.attempt, std::string(kind));
    };
    if (max_cost) {
        // With one actual cost unknown, the durable sum may be too low, so a run with a cost limit
        // admits nothing further.
        if (!cost_known)
            return std::unexpected(invalid_input(fmt::format(
                "V2 cost budget cannot admit node {} because durable actual cost is unknown", step.node_id)));
        // With a limit of 1.00, usage of 0.40 and a reservation of 0.30 give 0.70, which passes
        // here; another 0.50 held by active attempts makes 1.20 and leads to backpressure. Usage
        // of 0.80 would give 1.10 and be refused outright. Reaching the limit exactly is allowed.
        double const committed = durable_cost + reservation.cost_usd;
        if (!std::isfinite(committed) || committed > *max_cost)
            return std::unexpected(invalid_input(
                fmt::format("V2 cost budget cannot admit node {}: durable usage plus its frozen reservation {} exceeds {}",
                            step.node_id, budget_number_text(committed), budget_number_text(*max_cost))));
        double const projected = committed + active_cost;
        // Tested before the limit, since an infinite sum would also exceed it and be reported as
        // backpressure.
        if (!std::isfinite(projected)) return std::unexpected(invalid_input("V2 cost budget projection overflowed"));
        if (projected > *max_cost) return std::unexpected(backpressure("cost"));
    }
    // Applies the same two steps as the cost check, with overflow-checked integers. For a limit of
    // 1000, usage 600 plus a reservation of 300 passes at 900, but 200 more held by active
    // attempts makes 1100 and gives backpressure.
    auto tokens = [&](std::optional<std::int64_t> limit, std::int64_t durable, std::int64_t reserved, std::int64_t active,
                      std::string_view label, std::string_view kind) -> Result<void> {
        if (!limit) return {};
        auto committed = checked_add(durable, reserved);
        if (!committed)
            return std::unexpected(invalid_input(fmt::format("V2 {} budget projection overflowed", label)));
        if (*committed > *limit)
            return std::unexpected(invalid_input(
                fmt::format("V2 {} budget cannot admit node {}: durable usage plus its frozen reservation {} exceeds {}",
                            label, step.node_id, *committed, *limit)));
        auto projected = checked_add(*committed, active);
        if (!projected)
            return std::unexpected(invalid_input(fmt::format("V2 {} budget projection overflowed", label)));
        if (*projected > *limit) return std::unexpected(backpressure(kind));
        return {};
    };
    // Cost, input and output are tested in this order, and the first that fails decides which
    // error the caller sees.
    TRY_VOID(tokens(max_input, durable_input, reservation.input_tokens, active_input, "input-token", "input_tokens"));
    TRY_VOID(tokens(max_output, durable_output, reservation.output_tokens, active_output, "output-token", "output_tokens"));

    constexpr std::string_view context = "Reserve V2 attempt budget failed";
    // Setting cost_usd_known for a pending or ready attempt keeps it from blocking later
    // admissions once it starts, when the query above begins to read the flag. Until its actual
    // cost is recorded, the reservation stands in for it.
    auto stmt = TRY(in_context(
        tx.prepare("UPDATE orchestration_step_attempts SET reserved_cost_usd = ?1, reserved_input_tokens = ?2, "
                   "reserved_output_tokens = ?3, budget_admitted_at = ?4, updated_at = ?4, "
                   "cost_usd_known = CASE WHEN status IN ('pending', 'ready') THEN 1 ELSE cost_usd_known END "
                   "WHERE id = ?5 AND budget_admitted_at IS NULL"),
        context));
    TRY_VOID(in_context(stmt.bind_all(reservation.cost_usd, reservation.input_tokens, reservation.output_tokens, now,
                                      step.id),
                        context));
    int const changed = TRY(in_context(stmt.run(), context));
    // The update matches only a row that has no admission time yet. Zero changed rows means that
    // the attempt was admitted in the meantime or is gone, so the call fails instead of claiming a
    // reservation that it did not write.
    if (changed != 1) return std::unexpected(database_error(context, "attempt lost its exact admission fence"));
    return {};
}

}  // namespace ravel::orchestration
