/*
 * Maps the gate's arguments and result to and from JSON through two field tables, and turns a
 * review that ended badly into a failed row and an error text. One pair of functions writes the
 * failed row, with or without the reviewer's usage; the other pair decides whether an error must
 * count as unattested usage. These four return the error text itself, extended where a database
 * write went wrong, so the first cause is not lost.
 */
#include "orchestration/gates/review_gate_records.h"

#include <fmt/format.h>

#include "core/text.h"
#include "json/record.h"
#include "orchestration/rules/retry.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/values.h"
#include "storage/database.h"

namespace ravel::json {
// Every field is required here, so arguments that lack one are refused instead of running with the
// struct's defaults, such as attempt 0.
template <>
struct RecordSpec<ravel::orchestration::OrchestrationReviewGateInput> {
    using T = ravel::orchestration::OrchestrationReviewGateInput;
    static constexpr std::string_view name = "OrchestrationReviewGateInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),         required<&T::step_id>("stepId"),
        required<&T::attempt>("attempt"),      required<&T::gate_id>("gateId"),
        required<&T::source_sha>("sourceSha"), required<&T::target_sha>("targetSha"),
        required<&T::target_branch>("targetBranch"), required<&T::timeout_ms>("timeoutMs"),
    };
};
// One table serves both writing and reading. A renamed key or a newly required field would make
// results stored earlier unreadable on replay.
template <>
struct RecordSpec<ravel::orchestration::OrchestrationReviewGateResult> {
    using T = ravel::orchestration::OrchestrationReviewGateResult;
    static constexpr std::string_view name = "OrchestrationReviewGateResult";
    static constexpr FieldSpec fields[] = {
        required<&T::execution_id>("executionId"), required<&T::success>("success"),
        required<&T::output>("output"),            optional<&T::error>("error"),
        required<&T::duration_ms>("durationMs"),   optional<&T::cost_usd>("costUsd"),
        required<&T::input_tokens>("inputTokens"), required<&T::output_tokens>("outputTokens"),
    };
};
}  // namespace ravel::json

namespace ravel::orchestration {

namespace {
// An error that starts with this text is taken as already classed and is not wrapped a second
// time.
constexpr std::string_view kUnattestedPrefix = "Provider usage attestation unavailable after dispatch:";
}

Json review_gate_result_json(OrchestrationReviewGateResult const& result) {
    return json::Writer<OrchestrationReviewGateResult>::write(result);
}

std::expected<OrchestrationReviewGateResult, std::string> review_gate_result_from_json(Json const& value) {
    return json::Reader<OrchestrationReviewGateResult>::read(value);
}

// Passing nullopt stores no result with the failure, so the row says nothing about usage.
std::string persist_review_gate_failure(Database& db, std::string const& execution_id, std::string const& error) {
    if (auto failed = fail_orchestration_review_execution_inner(db, execution_id, error, std::nullopt); !failed)
        return fmt::format("{}; additionally failed to persist the closed review grant: {}", error,
                           failed.error().message());
    return error;
}

// Works on a copy, in which only success and error change: output, duration, cost and token counts
// reach the failed row as the reviewer's result had them. The row's own error and the returned
// text use the error as passed in, not the joined one.
std::string persist_review_gate_failure_with_attested_usage(Database& db, std::string const& execution_id,
                                                            OrchestrationReviewGateResult const& result,
                                                            std::string const& error) {
    std::string const trimmed(trim(error));
    OrchestrationReviewGateResult failed = result;
    failed.success = false;
    // With a result error of "timed out" and an error of "teardown failed" the stored result says
    // "timed out; teardown failed". A blank result error counts as none, which avoids a text that
    // begins with "; ".
    if (result.error && !trim(*result.error).empty())
        failed.error = fmt::format("{}; {}", trim(*result.error), trimmed);
    else
        failed.error = trimmed;
    Json const value = review_gate_result_json(failed);
    // If the result cannot be turned into text, no write is attempted and the row stays as it was;
    // the returned text tells the caller so.
    auto text = json_string(value, "failed review gate result");
    if (!text)
        return fmt::format("{}; additionally failed to persist the closed review grant with attested usage: {}", error,
                           text.error().message());
    if (auto stored = fail_orchestration_review_execution_inner(db, execution_id, error, *text); !stored)
        return fmt::format("{}; additionally failed to persist the closed review grant with attested usage: {}", error,
                           stored.error().message());
    return error;
}

// Safe to apply repeatedly to an error that carries the prefix: it comes back trimmed and
// otherwise unchanged.
std::string review_gate_error_after_provider_enqueue(std::string const& error) {
    std::string const trimmed(trim(error));
    if (trimmed.starts_with(kUnattestedPrefix)) return trimmed;
    return unattested_provider_usage_error(
        fmt::format("private review ended after provider enqueue without complete terminal usage: {}", trimmed));
}

std::string release_review_dispatch_intent_before_enqueue(Database& db, std::string const& execution_id,
                                                          std::string const& session_id, std::string const& error) {
    // An intent that may still be stored cannot be told from a real dispatch later, so a failed
    // clear makes the error count as one after the handover.
    if (auto cleared = clear_orchestration_review_execution_dispatch_intent(db, execution_id, session_id); !cleared)
        return review_gate_error_after_provider_enqueue(fmt::format(
            "{}; the pre-enqueue dispatch intent could not be cleared durably: {}", error, cleared.error().message()));
    return error;
}

}  // namespace ravel::orchestration

RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationReviewGateInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationReviewGateResult)
