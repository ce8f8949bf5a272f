/*
 * Builds the output and usage totals of a merged writer attempt from stored rows, using select
 * statements alone. The writer session must be closed and its attestation must report success
 * before any review is looked at. The attestation supplies the starting output, cost and token
 * counts, and each completed review of the same source, target and branch then adds its own. Cost
 * is all or nothing, since one unknown part makes the total unknown, while token counts keep
 * adding up. A failed check returns an error and no partial completion. The second overload fills
 * the request from a run, a step attempt and a merge proof.
 */
#include "orchestration/rules/merge_completion.h"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/evidence.h"
#include "orchestration/rules/gate_proofs.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"
#include "storage/row_reader.h"

namespace ravel::orchestration {

namespace {

// The labels separate three kinds of failure: a result that is absent or cannot be parsed, a
// parsed cost or token count that is not acceptable, and a running total that cannot be formed.
constexpr std::string_view kReviewDecode = "Decode native review usage failed";
constexpr std::string_view kReviewValidate = "Validate native review usage failed";
constexpr std::string_view kReviewAggregate = "Aggregate native review usage failed";

// A present key, else its fallback spelling.
Json const* review_member(Json const& object, std::string_view key, std::string_view fallback) {
    // The first spelling wins if both are present: costUsd 1 beside cost_usd 2 gives 1, and the
    // two are not added.
    if (Json const* found = json_member(object, key)) return found;
    return json_member(object, fallback);
}

// A token count as a review reports it: a non-negative integer counts, any
// other value counts as nothing.
std::uint64_t review_token_count(Json const* value) {
    if (!value) return 0;
    // Unsigned values are tested first because a count such as 9223372036854775808 does not fit a
    // signed integer. Kept unsigned, it reaches the caller's range check and is refused there
    // instead of turning negative and counting as 0.
    if (value->is_number_unsigned()) return value->get<std::uint64_t>();
    if (value->is_number_integer() && value->get<std::int64_t>() > 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    // Values such as -5, 12.0 and "12" end here and add 0 without an error.
    return 0;
}

// The largest count that a signed 64-bit total can hold. Counts are compared with it before they
// are cast, so the cast cannot change their value.
constexpr auto kMaxDurable = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Signed overflow is undefined behaviour in C++, so the builtin detects it: the largest 64-bit
// value plus 1 gives nullopt and not a wrapped negative total.
std::optional<std::int64_t> add_completion_tokens(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// SQLite reads a NULL or non-numeric text as 0.0 when asked for a double, so the value alone
// cannot show that a real number was stored.
bool stored_number_column(sqlite::Statement const& row, int col) {
    std::string_view const type = storage::column_type_name(row.column_type(col));
    return type == "Integer" || type == "Real";
}

}  // namespace

// The shas and branch in the request select the reviews by exact match. A review of another
// frontier is skipped without an error, so its usage and output do not appear in the result.
Result<OrchestrationMergeCompletion> authoritative_writer_merge_completion_tx(
    OrchestrationTx& tx, WriterMergeCompletionRequest const& r) {
    {
        constexpr std::string_view context = "Read attested writer session failed";
        auto stmt = TRY(in_context(tx.prepare("SELECT status = 'closed' FROM sessions WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind_all(r.writer_session_id), context));
        // An unknown session and one in another status fail with the same message. The column
        // holds the result of the comparison, 1 when the status is closed.
        bool const found = TRY(in_context(stmt.step(), context));
        if (!found || stmt.column_int64(0) != 1)
            return std::unexpected(
                invalid_input(fmt::format("writer session {} must be durably closed before merge", r.writer_session_id)));
    }

    OrchestrationMergeCompletion completion;
    Json writer_output;
    {
        constexpr std::string_view context = "Read native writer attestation failed";
        // The session id is part of the lookup, so an attestation recorded for another session of
        // the same attempt does not count.
        auto stmt = TRY(in_context(
            tx.prepare("SELECT outcome, output_json, cost_usd, cost_usd_known, input_tokens, output_tokens FROM "
                       "orchestration_agent_terminal_attestations WHERE run_id = ?1 AND step_id = ?2 AND attempt = ?3 "
                       "AND session_id = ?4"),
            context));
        TRY_VOID(in_context(stmt.bind_all(r.run_id, r.step_id, r.attempt, r.writer_session_id), context));
        if (!TRY(in_context(stmt.step(), context)))
            return std::unexpected(invalid_input(fmt::format(
                "writer {} attempt {} has no durable backend-native terminal attestation", r.step_id, r.attempt)));
        std::string const outcome = stmt.column_text(0);
        if (outcome != "succeeded")
            return std::unexpected(invalid_input(fmt::format("writer {} attempt {} native terminal outcome is {}, not succeeded",
                                                             r.step_id, r.attempt, outcome)));
        double const cost = stmt.column_double(2);
        // The cost column must hold a valid number even when its known flag is not set; the flag
        // is consulted only further down.
        if (!stored_number_column(stmt, 2) || !std::isfinite(cost) || cost < 0 || stmt.column_int64(4) < 0 ||
            stmt.column_int64(5) < 0)
            return std::unexpected(database_error("Validate native writer attestation failed",
                                                  "stored usage is not finite and non-negative"));
        auto parsed = parse_json(stmt.column_text(1));
        if (!parsed) return std::unexpected(database_error("Decode native writer attestation output failed", parsed.error()));
        writer_output = std::move(*parsed);
        // An unknown cost stays empty and does not become 0, which would pass for a real amount
        // and make the total look complete.
        if (stmt.column_int64(3) == 1) completion.cost_usd = cost;
        completion.input_tokens = stmt.column_int64(4);
        completion.output_tokens = stmt.column_int64(5);
    }

    Json reviews = Json::array();
    // Rows are not reduced to one per gate: two completed executions of one gate both add usage
    // and both appear in the output. The ordering keeps that list stable between calls.
    auto stmt = TRY(in_context(
        tx.prepare("SELECT execution_id, gate_id, result_json FROM orchestration_review_executions WHERE run_id = ?1 "
                   "AND step_id = ?2 AND attempt = ?3 AND source_sha = ?4 AND target_sha = ?5 AND target_branch = ?6 "
                   "AND status = 'completed' ORDER BY gate_id ASC, execution_id ASC"),
        "Prepare native review usage read failed"));
    TRY_VOID(in_context(stmt.bind_all(r.run_id, r.step_id, r.attempt, r.expected_source_sha, r.expected_target_sha,
                                      r.expected_target_branch),
                        "Read native review usage failed"));
    // Once false, this stays false for the rest of the loop.
    bool cost_known = completion.cost_usd.has_value();
    for (;;) {
        auto row = stmt.step();
        if (!row) {
            // The first step starts the query; a later one reads a row.
            return std::unexpected(database_error(
                reviews.empty() ? "Read native review usage failed" : "Decode native review usage row failed", row.error()));
        }
        if (!*row) break;
        std::string const execution_id = stmt.column_text(0);
        std::string const gate_id = stmt.column_text(1);
        auto const text = stmt.column_optional_text(2);
        if (!text)
            return std::unexpected(database_error(kReviewDecode, fmt::format("completed review {} has no result", execution_id)));
        auto result = parse_json(*text);
        if (!result) return std::unexpected(database_error(kReviewDecode, result.error()));
        // A success flag that is missing, not a boolean or false refuses the whole completion, not
        // just this review.
        Json const* success = json_member(*result, "success");
        if (!success || !success->is_boolean() || !success->get<bool>())
            return std::unexpected(
                invalid_input(fmt::format("completed pre-merge review {} did not attest success", gate_id)));
        std::optional<double> review_cost;
        // An absent or null cost means unknown and is accepted, while any other value that is not
        // a number is an error.
        if (Json const* cost = review_member(*result, "costUsd", "cost_usd"); cost && !cost->is_null()) {
            if (!cost->is_number())
                return std::unexpected(
                    database_error(kReviewValidate, fmt::format("review {} has non-numeric cost", execution_id)));
            review_cost = cost->get<double>();
        }
        std::uint64_t const input = review_token_count(review_member(*result, "inputTokens", "input_tokens"));
        std::uint64_t const output = review_token_count(review_member(*result, "outputTokens", "output_tokens"));
        if (review_cost && (!std::isfinite(*review_cost) || *review_cost < 0))
            return std::unexpected(database_error(kReviewValidate, fmt::format("review {} has invalid cost", execution_id)));
        if (input > kMaxDurable)
            return std::unexpected(
                database_error(kReviewValidate, fmt::format("review {} input tokens exceed durable range", execution_id)));
        if (output > kMaxDurable)
            return std::unexpected(
                database_error(kReviewValidate, fmt::format("review {} output tokens exceed durable range", execution_id)));
        // With a writer at 1.50 and reviews at 0.50, unknown and 0.25, the second review clears
        // the total. Testing the flag as well as the review's own cost keeps the third from
        // starting a new, partial sum.
        if (cost_known && review_cost) {
            completion.cost_usd = TRY(sum_optional_cost(completion.cost_usd, review_cost, kReviewAggregate));
        } else {
            cost_known = false;
            completion.cost_usd.reset();
        }
        auto in_total = add_completion_tokens(completion.input_tokens, static_cast<std::int64_t>(input));
        if (!in_total) return std::unexpected(database_error(kReviewAggregate, "input token total exceeds durable range"));
        auto out_total = add_completion_tokens(completion.output_tokens, static_cast<std::int64_t>(output));
        if (!out_total) return std::unexpected(database_error(kReviewAggregate, "output token total exceeds durable range"));
        completion.input_tokens = *in_total;
        completion.output_tokens = *out_total;
        Json const* review_output = json_member(*result, "output");
        // A review without output still gets an entry with null, so the list has one entry for
        // each review row.
        reviews.push_back(Json{{"gateId", gate_id}, {"output", review_output ? *review_output : Json(nullptr)}});
    }

    // The shape depends on the reviews: with none, the writer's output is stored bare; with at
    // least one, it moves under agentOutput beside the preMergeOutput list. Code that reads the
    // output has to handle both.
    if (reviews.empty()) {
        completion.output = std::move(writer_output);
    } else {
        completion.output = Json::object();
        completion.output["agentOutput"] = std::move(writer_output);
        completion.output["preMergeOutput"] = std::move(reviews);
    }
    return completion;
}

Result<OrchestrationMergeCompletion> authoritative_writer_merge_completion_tx(OrchestrationTx& tx,
                                                                              OrchestrationRun const& run,
                                                                              OrchestrationStepAttempt const& writer,
                                                                              WriterMergeProof const& merge) {
    // The initializer is positional, so its order must follow the field order of the request.
    // Several neighbours are strings, and swapping two of them, such as the shas, would still
    // compile but select the wrong reviews.
    return authoritative_writer_merge_completion_tx(
        tx, WriterMergeCompletionRequest{run.id, writer.node_id, writer.session_id.value_or(""), merge.source_sha,
                                         merge.target_sha, merge.target_branch, writer.attempt});
}

}  // namespace ravel::orchestration
