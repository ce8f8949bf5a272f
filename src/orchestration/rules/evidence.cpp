/*
 * Gathers the finished command, review and approval rows of one step attempt into a summary, and
 * uses it to correct the stored accounting of a failed or cancelled agent attempt. Each collector
 * loads its rows, works out which subjects have a pass, then keeps a proof record of every row but
 * reports failures only for subjects without one. The three collectors add to the same summary in
 * turn. Reconciliation combines that summary with the agent's attestation and writes the step and
 * an event only when the result differs from what is stored. All reads and writes go through the
 * caller's transaction.
 */
#include "orchestration/rules/evidence.h"

#include <cmath>
#include <set>
#include <tuple>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/attestations.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

// Accepts only a JSON true: a null pointer, a missing key, or a value such as 1 or "true" all read
// as false.
bool flag(Json const* result, std::string_view key) {
    if (!result) return false;
    Json const* value = json_member(*result, key);
    return value && value->is_boolean() && value->get<bool>();
}

Json optional_text(std::optional<std::string> const& text) { return text ? Json(*text) : Json(nullptr); }

// Reports overflow as an empty optional, since plain signed overflow is undefined; the largest
// int64 plus 1 gives no value.
std::optional<std::int64_t> add_i64(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// The result stays empty when its column is NULL, which the collector treats as no passing
// verdict.
struct CommandRow {
    std::string binding_key, request_hash, status;
    std::optional<Json> result;
    std::optional<std::string> error;
};

// For a failed row, a set dispatched_at means that usage must be present in the result, or
// collection stops.
struct ReviewRow {
    std::string execution_id, gate_id, source_sha, target_sha, target_branch, status;
    std::optional<Json> result;
    std::optional<std::string> error;
    std::optional<std::int64_t> dispatched_at;
};

// NULL text is a valid empty result, while text that does not parse is a database error under the
// given context.
Result<std::optional<Json>> parse_result(std::optional<std::string> const& text, std::string_view context) {
    if (!text) return std::optional<Json>();
    auto parsed = parse_json(*text);
    if (!parsed) return std::unexpected(database_error(context, parsed.error()));
    return std::optional<Json>(std::move(*parsed));
}

Result<void> collect_commands(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                              std::int64_t attempt, V2TerminalEvidenceSummary& summary) {
    std::vector<CommandRow> rows;
    {
        // Only finished rows are read, oldest first with the hash as tie-breaker, so the proof
        // list and the order of reported failures are the same on each read.
        auto stmt = TRY(in_context(
            tx.prepare("SELECT binding_key, request_hash, status, result_json, error_message FROM "
                       "orchestration_command_executions WHERE run_id = ?1 AND step_id = ?2 AND attempt = ?3 "
                       "AND status IN ('completed', 'failed') ORDER BY created_at ASC, request_hash ASC"),
            "Prepare V2 command terminal proofs failed"));
        TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt), "Read V2 command terminal proofs failed"));
        // Holds the raw JSON at the same index as its row; the two vectors must grow together for
        // the parsing loop below.
        std::vector<std::optional<std::string>> texts;
        while (TRY(in_context(stmt.step(), "Decode V2 command terminal proofs failed"))) {
            rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), std::nullopt,
                            stmt.column_optional_text(4)});
            texts.push_back(stmt.column_optional_text(3));
        }
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i].result = TRY(parse_result(texts[i], "Decode V2 command terminal result failed"));
    }
    // Passes are gathered over all rows before any failure is reported, so a pass excuses a failed
    // row whether it came before or after. With key "test" failed and then passed, two proofs are
    // kept and no failure is recorded.
    std::set<std::string> passed;
    for (CommandRow const& row : rows) {
        Json const* result = row.result ? &*row.result : nullptr;
        // Completed status alone is no pass: the result must say success and neither timed out nor
        // cancelled.
        if (row.status == "completed" && result && flag(result, "success") && !flag(result, "timedOut") &&
            !flag(result, "cancelled"))
            passed.insert(row.binding_key);
    }
    for (CommandRow const& row : rows) {
        Json record = Json::object();
        record["bindingKey"] = row.binding_key;
        record["requestHash"] = row.request_hash;
        record["status"] = row.status;
        record["result"] = row.result ? *row.result : Json(nullptr);
        record["error"] = optional_text(row.error);
        summary.command_proofs.push_back(std::move(record));
        // The skip comes after the record is stored, so excused failures still appear among the
        // proofs.
        if (passed.contains(row.binding_key)) continue;
        Json const* result = row.result ? &*row.result : nullptr;
        bool const cancelled = flag(result, "cancelled");
        bool const timed_out = flag(result, "timedOut");
        std::string stderr_text;
        if (result)
            if (Json const* err = json_member(*result, "stderr"); err && err->is_string())
                stderr_text = std::string(trim(err->get<std::string>()));
        std::string message;
        // The most specific text wins: the row's own error, then trimmed stderr, then a fixed
        // sentence. Blank text counts as missing, so an error of only spaces falls through to
        // stderr.
        if (row.error && !trim(*row.error).empty()) {
            message = *row.error;
        } else if (!stderr_text.empty()) {
            message = stderr_text;
        } else if (timed_out) {
            message = fmt::format("Backend command gate {} timed out", row.binding_key);
        } else if (cancelled) {
            message = fmt::format("Backend command gate {} was cancelled", row.binding_key);
        } else {
            message = fmt::format("Backend command gate {} did not produce a passing verdict", row.binding_key);
        }
        // The status depends on the cancelled flag alone, whichever message was chosen above; a
        // row without a result therefore counts as Failed.
        summary.record_failure(cancelled ? OrchestrationStepStatus::Cancelled : OrchestrationStepStatus::Failed,
                               std::move(message), "step.backend_command_failed");
    }
    return {};
}

// The cost one review result reports: none when absent or null.
Result<std::optional<double>> review_cost(Json const& result, std::string_view execution_id) {
    // The camel-case key takes precedence, and the other is tried only when it is absent. A
    // costUsd of null therefore means unknown cost, even if cost_usd holds a number.
    Json const* value = json_member(result, "costUsd");
    if (!value) value = json_member(result, "cost_usd");
    if (!value || value->is_null()) return std::optional<double>();
    constexpr std::string_view context = "Validate V2 terminal usage failed";
    if (!value->is_number())
        return std::unexpected(database_error(context, fmt::format("review cost for {} is not numeric", execution_id)));
    double const cost = value->get<double>();
    // Zero is a valid cost; NaN, infinity and negative values are refused before they can reach
    // the running sum.
    if (!std::isfinite(cost) || cost < 0)
        return std::unexpected(
            database_error(context, fmt::format("review cost for {} is not finite and non-negative", execution_id)));
    return std::optional<double>(cost);
}

Result<void> collect_reviews(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                             std::int64_t attempt, V2TerminalEvidenceSummary& summary) {
    std::vector<ReviewRow> rows;
    {
        // Failed executions are read along with completed ones because their usage counts too, not
        // only their verdict.
        auto stmt = TRY(in_context(
            tx.prepare("SELECT execution_id, gate_id, source_sha, target_sha, target_branch, status, result_json, "
                       "error_message, dispatched_at FROM orchestration_review_executions WHERE run_id = ?1 "
                       "AND step_id = ?2 AND attempt = ?3 AND status IN ('completed', 'failed') "
                       "ORDER BY created_at ASC, execution_id ASC"),
            "Prepare V2 review terminal proofs failed"));
        TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt), "Read V2 review terminal proofs failed"));
        std::vector<std::optional<std::string>> texts;
        while (TRY(in_context(stmt.step(), "Decode V2 review terminal proofs failed"))) {
            rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3),
                            stmt.column_text(4), stmt.column_text(5), std::nullopt, stmt.column_optional_text(7),
                            stmt.column_optional_int64(8)});
            texts.push_back(stmt.column_optional_text(6));
        }
        for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i].result = TRY(parse_result(texts[i], "Decode V2 review terminal result failed"));
    }
    // A pass belongs to one gate at one pair of commits. If the source moves from commit A to B, a
    // pass at A does not excuse a failed review at B.
    std::set<std::tuple<std::string, std::string, std::string>> passed;
    constexpr std::string_view aggregate = "Aggregate V2 review terminal usage failed";
    for (ReviewRow const& row : rows) {
        Json const* result = row.result ? &*row.result : nullptr;
        // A dispatched review may have used up provider tokens even though it failed, so missing
        // usage ends the collection with an error instead of an undercount. Only the presence of
        // the three values is tested here: a null cost passes this test and makes the total
        // unknown below. A failed row that was never dispatched needs no usage.
        if (row.status == "failed" && row.dispatched_at) {
            bool const attested = result &&
                                  (json_member(*result, "costUsd") || json_member(*result, "cost_usd")) &&
                                  (json_member(*result, "inputTokens") || json_member(*result, "input_tokens")) &&
                                  (json_member(*result, "outputTokens") || json_member(*result, "output_tokens"));
            if (!attested)
                return std::unexpected(invalid_input(fmt::format("V2 terminal proof unavailable for review execution "
                                                                 "{}: provider dispatch was durable but usage was not "
                                                                 "attested",
                                                                 row.execution_id)));
        }
        // A row without a result adds no usage and leaves the cost as known as it was.
        if (result) {
            std::optional<double> const cost = TRY(review_cost(*result, row.execution_id));
            auto const input = TRY(optional_non_negative_i64(*result, {"inputTokens", "input_tokens"}, row.execution_id,
                                                             "review input tokens"));
            auto const output = TRY(optional_non_negative_i64(*result, {"outputTokens", "output_tokens"},
                                                              row.execution_id, "review output tokens"));
            // One unknown cost makes the total unknown for good. From a known total of 0, costs of
            // 0.5, none and 0.25 leave cost_usd at 0.5 with cost_known false, so the sum means
            // something only while the flag is true.
            if (summary.cost_known && cost) {
                summary.cost_usd += *cost;
                if (!std::isfinite(summary.cost_usd))
                    return std::unexpected(database_error(aggregate, "cost exceeds finite durable range"));
            } else {
                summary.cost_known = false;
            }
            // Missing token counts add zero, unlike a missing cost. Both sums are checked before
            // either is stored.
            auto in = add_i64(summary.input_tokens, input.value_or(0));
            if (!in) return std::unexpected(database_error(aggregate, "review input tokens exceed durable range"));
            auto out = add_i64(summary.output_tokens, output.value_or(0));
            if (!out) return std::unexpected(database_error(aggregate, "review output tokens exceed durable range"));
            summary.input_tokens = *in;
            summary.output_tokens = *out;
        }
        // The usage above was added for failed rows too, but only a completed row with a success
        // verdict can excuse others.
        if (row.status == "completed" && result && flag(result, "success"))
            passed.insert({row.gate_id, row.source_sha, row.target_sha});
    }
    for (ReviewRow const& row : rows) {
        Json record = Json::object();
        record["executionId"] = row.execution_id;
        record["gateId"] = row.gate_id;
        record["sourceSha"] = row.source_sha;
        record["targetSha"] = row.target_sha;
        record["targetBranch"] = row.target_branch;
        record["status"] = row.status;
        record["result"] = row.result ? *row.result : Json(nullptr);
        record["error"] = optional_text(row.error);
        record["dispatchedAt"] = row.dispatched_at ? Json(*row.dispatched_at) : Json(nullptr);
        summary.review_proofs.push_back(std::move(record));
        if (passed.contains({row.gate_id, row.source_sha, row.target_sha})) continue;
        std::string message;
        std::string result_error;
        if (row.result)
            if (Json const* err = json_member(*row.result, "error"); err && err->is_string())
                result_error = std::string(trim(err->get<std::string>()));
        // Same precedence as for commands, with the result's error text in the place of stderr.
        if (row.error && !trim(*row.error).empty()) {
            message = *row.error;
        } else if (!result_error.empty()) {
            message = result_error;
        } else {
            message = fmt::format("Backend review gate {} did not produce a passing verdict", row.gate_id);
        }
        // No cancelled flag is read for reviews, so the message decides, in either case of
        // letters: "Cancelled by user" gives Cancelled, "quota reached" gives Failed. Rewording a
        // stored message can thus change the status.
        bool const cancelled = to_lower_ascii(message).find("cancel") != std::string::npos;
        summary.record_failure(cancelled ? OrchestrationStepStatus::Cancelled : OrchestrationStepStatus::Failed,
                               std::move(message), "step.backend_review_failed");
    }
    return {};
}

Result<void> collect_approvals(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                               std::int64_t attempt, V2TerminalEvidenceSummary& summary) {
    struct Row {
        std::string id, kind, binding_key, snapshot_sha, status;
        std::optional<std::string> note;
        std::int64_t requested_at;
    };
    std::vector<Row> rows;
    {
        // COALESCE turns a missing binding key or snapshot into an empty string, so NULL and empty
        // fall under the same subject below. Approvals still waiting for a decision are not
        // selected.
        auto stmt = TRY(in_context(
            tx.prepare("SELECT id, kind, COALESCE(binding_key, ''), COALESCE(snapshot_sha, ''), status, note, "
                       "requested_at FROM orchestration_approvals WHERE run_id = ?1 AND step_id = ?2 AND attempt = ?3 "
                       "AND status IN ('approved', 'rejected', 'cancelled') ORDER BY requested_at ASC, id ASC"),
            "Prepare V2 approval terminal proofs failed"));
        TRY_VOID(in_context(stmt.bind_all(run_id, step_id, attempt), "Read V2 approval terminal proofs failed"));
        while (TRY(in_context(stmt.step(), "Decode V2 approval terminal proofs failed")))
            rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2), stmt.column_text(3),
                            stmt.column_text(4), stmt.column_optional_text(5), stmt.column_int64(6)});
    }
    // An approval covers one kind, binding key and snapshot. A rejected row followed by an
    // approved one for the same three values reports no failure; a rejection for another snapshot
    // still does.
    std::set<std::tuple<std::string, std::string, std::string>> approved;
    for (Row const& row : rows)
        if (row.status == "approved") approved.insert({row.kind, row.binding_key, row.snapshot_sha});
    for (Row const& row : rows) {
        Json record = Json::object();
        record["id"] = row.id;
        record["kind"] = row.kind;
        record["bindingKey"] = row.binding_key;
        record["snapshotSha"] = row.snapshot_sha;
        record["status"] = row.status;
        record["note"] = optional_text(row.note);
        record["requestedAt"] = row.requested_at;
        summary.approval_proofs.push_back(std::move(record));
        if (row.status == "approved" || approved.contains({row.kind, row.binding_key, row.snapshot_sha})) continue;
        // A note with visible text is used unchanged, including its outer spaces; otherwise the
        // text is built, such as "Backend approval a1 was rejected" for id a1.
        std::string message = row.note && !trim(*row.note).empty()
                                  ? *row.note
                                  : fmt::format("Backend approval {} was {}", row.id, row.status);
        summary.record_failure(row.status == "cancelled" ? OrchestrationStepStatus::Cancelled
                                                         : OrchestrationStepStatus::Failed,
                               std::move(message), "step.backend_approval_rejected");
    }
    return {};
}

// No items give an empty array rather than null, so the key in the output always holds a list.
Json proof_list(std::vector<Json> const& items) {
    Json list = Json::array();
    for (Json const& item : items) list.push_back(item);
    return list;
}

}  // namespace

Result<V2TerminalEvidenceSummary> collect_v2_terminal_evidence_tx(OrchestrationTx& tx, std::string_view run_id,
                                                                  std::string_view step_id, std::int64_t attempt) {
    // Failures reach record_failure in the order commands, reviews, approvals, so reordering these
    // calls changes the sequence it sees. An error in one of them discards the whole summary.
    V2TerminalEvidenceSummary summary;
    TRY_VOID(collect_commands(tx, run_id, step_id, attempt, summary));
    TRY_VOID(collect_reviews(tx, run_id, step_id, attempt, summary));
    TRY_VOID(collect_approvals(tx, run_id, step_id, attempt, summary));
    return summary;
}

// Unknown is contagious: 0.2 plus an unknown cost is unknown, not 0.2. It is also a success, and
// only a sum that is infinite, NaN or negative is an error.
Result<std::optional<double>> sum_optional_cost(std::optional<double> a, std::optional<double> b,
                                                std::string_view context) {
    if (!a || !b) return std::optional<double>();
    double const sum = *a + *b;
    if (!std::isfinite(sum) || sum < 0) return std::unexpected(database_error(context, "cost exceeds finite durable range"));
    return std::optional<double>(sum);
}

// Adds the review usage in the evidence to the agent's own. It works on its own copy, so a failed
// addition leaves the caller's figures as they were. The cost_known flag is translated to an empty
// optional, which keeps a partial sum from passing as a total.
Result<TerminalUsage> add_terminal_usage(TerminalUsage usage, V2TerminalEvidenceSummary const& evidence) {
    constexpr std::string_view context = "Aggregate V2 terminal usage failed";
    usage.cost_usd = TRY(sum_optional_cost(usage.cost_usd,
                                           evidence.cost_known ? std::optional(evidence.cost_usd) : std::nullopt, context));
    auto input = add_i64(usage.input_tokens, evidence.input_tokens);
    if (!input) return std::unexpected(database_error(context, "input tokens exceed durable range"));
    auto output = add_i64(usage.output_tokens, evidence.output_tokens);
    if (!output) return std::unexpected(database_error(context, "output tokens exceed durable range"));
    usage.input_tokens = *input;
    usage.output_tokens = *output;
    return usage;
}

// The result has three forms: empty when the attempt is not subject to reconciliation, the given
// step without an event when its row already agrees, and the reread step with its event after a
// write. Attempts that are not failed or cancelled, nodes that are not agent tasks and attempts
// without an attestation fall under the first.
Result<std::optional<ReconciledAttempt>> reconcile_v2_terminal_attempt_accounting_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step, std::int64_t now) {
    if (step.status != OrchestrationStepStatus::Failed && step.status != OrchestrationStepStatus::Cancelled)
        return std::nullopt;
    Json const* node = TRY(orchestration_plan_node(run.plan, step.node_id));
    if (orchestration_node_kind(*node) != std::optional<std::string_view>("agent_task")) return std::nullopt;
    auto attestation = TRY(read_agent_terminal_attestation_tx(
        tx, run.id, step.node_id, step.attempt,
        step.session_id ? std::optional<std::string_view>(*step.session_id) : std::nullopt));
    if (!attestation) return std::nullopt;
    V2TerminalEvidenceSummary const evidence = TRY(collect_v2_terminal_evidence_tx(tx, run.id, step.node_id, step.attempt));
    // Starts from the attested figures, not from those in the step row, so a repeated call does
    // not add the review usage twice.
    TerminalUsage usage{attestation->cost_usd, attestation->input_tokens, attestation->output_tokens};
    Json output = attestation->output;
    // Only a writer gets the evidence added to its usage and output. For other agent tasks the
    // attested values stand, though a failure in the evidence can still supply the message below.
    // Wrapping the attested output rather than the stored one keeps repeated calls from nesting
    // it.
    if (orchestration_node_is_writer(*node)) {
        usage = TRY(add_terminal_usage(usage, evidence));
        Json pre_merge = Json::object();
        pre_merge["commandExecutions"] = proof_list(evidence.command_proofs);
        pre_merge["reviewExecutions"] = proof_list(evidence.review_proofs);
        pre_merge["approvals"] = proof_list(evidence.approval_proofs);
        Json wrapped = Json::object();
        wrapped["agentOutput"] = std::move(output);
        wrapped["preMergeOutput"] = std::move(pre_merge);
        output = std::move(wrapped);
    }
    std::string message;
    // A real failure in the evidence outranks the agent's own error, but a cancellation ranks
    // below it. With a cancelled command and an agent error of "out of memory", the message is
    // "out of memory". The step's stored message is used only when neither source has one.
    if (evidence.failure && evidence.failure->status == OrchestrationStepStatus::Failed) {
        message = evidence.failure->message;
    } else if (attestation->error_message) {
        message = *attestation->error_message;
    } else if (evidence.failure) {
        message = evidence.failure->message;
    } else if (step.error_message) {
        message = *step.error_message;
    } else {
        message = fmt::format("Run terminal fence retained a successful native terminal for accounting while step "
                              "remained {}",
                              as_str(step.status));
    }
    // Two unknown costs match, while a known 0 and an unknown cost do not, even though both are
    // written as 0.0 in the cost column.
    bool const same_cost = usage.cost_usd.has_value() == step.cost_usd.has_value() &&
                           (!usage.cost_usd || *usage.cost_usd == *step.cost_usd);
    // Makes a repeated call harmless: when all values agree there is no write and no second event.
    // A step without an error message never agrees, because a message is always chosen above.
    if (json_equal(output, step.output) && step.error_message == message && same_cost &&
        usage.input_tokens == step.input_tokens && usage.output_tokens == step.output_tokens)
        return ReconciledAttempt{step, std::nullopt};
    std::string const output_text = TRY(json_string(output, "reconciled V2 terminal output"));
    {
        constexpr std::string_view context = "Apply V2 terminal accounting reconciliation failed";
        // The WHERE clause repeats the status and attempt that were read, so a row that has
        // changed since then is not overwritten. An unknown cost is stored as 0.0 with
        // cost_usd_known false, and readers need both columns.
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_step_attempts SET output_json = ?1, error_message = ?2, cost_usd = ?3, "
                       "cost_usd_known = ?4, input_tokens = ?5, output_tokens = ?6, updated_at = ?7 WHERE id = ?8 "
                       "AND status = ?9 AND attempt = ?10"),
            context));
        TRY_VOID(in_context(stmt.bind_all(output_text, message, usage.cost_usd.value_or(0.0), usage.cost_usd.has_value(),
                                          usage.input_tokens, usage.output_tokens, now, step.id, as_str(step.status),
                                          step.attempt),
                            context));
        // Any count but one means that the expected row was not there, and the error comes before
        // an event could announce the change.
        if (TRY(in_context(stmt.run(), context)) != 1)
            return std::unexpected(database_error(context, "terminal step lost its exact status/attempt fence"));
    }
    Json payload = Json::object();
    payload["attempt"] = step.attempt;
    payload["status"] = std::string(as_str(step.status));
    payload["sessionId"] = optional_text(step.session_id);
    payload["costUsd"] = usage.cost_usd ? Json(*usage.cost_usd) : Json(nullptr);
    payload["inputTokens"] = usage.input_tokens;
    payload["outputTokens"] = usage.output_tokens;
    payload["trigger"] = "step.native_terminal_handoff";
    OrchestrationEvent event =
        TRY(append_event_tx(tx, run.id, step.node_id, "step.terminal_accounting_reconciled", payload, now));
    // Reads the row again because the step passed in still holds the old output, usage and
    // message.
    OrchestrationStepAttempt updated = TRY(read_step_tx(tx, run.id, step.node_id, step.attempt));
    return ReconciledAttempt{std::move(updated), std::move(event)};
}

}  // namespace ravel::orchestration
