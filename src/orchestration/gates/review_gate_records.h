// The review gate's argument and result records, and what is written when a
// review ends without a storable success: the failure, with or without the
// reviewer's attested usage, and how a dispatch error is classed by whether
// the reviewer's turn may already have reached the provider.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json/json.h"
#include "json/read.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// The arguments of a review gate.
struct OrchestrationReviewGateInput {
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string gate_id;
    std::string source_sha;
    std::string target_sha;
    std::string target_branch;
    std::uint64_t timeout_ms = 0;
};

/// The result of a review gate, as returned, stored and replayed.
struct OrchestrationReviewGateResult {
    std::string execution_id;
    bool success = false;
    std::string output;
    std::optional<std::string> error;
    std::uint64_t duration_ms = 0;
    std::optional<double> cost_usd;
    std::uint64_t input_tokens = 0;
    std::uint64_t output_tokens = 0;
};

Json review_gate_result_json(OrchestrationReviewGateResult const& result);
std::expected<OrchestrationReviewGateResult, std::string> review_gate_result_from_json(Json const& value);

/// Fails the reserved execution with the error; the error, extended when
/// the write failed.
std::string persist_review_gate_failure(Database& db, std::string const& execution_id, std::string const& error);
/// The same, keeping the result's attested usage in the failed row.
std::string persist_review_gate_failure_with_attested_usage(Database& db, std::string const& execution_id,
                                                            OrchestrationReviewGateResult const& result,
                                                            std::string const& error);
/// An error after the reviewer's turn was handed over: unattested usage.
std::string review_gate_error_after_provider_enqueue(std::string const& error);
/// An error after the dispatch intent was recorded but before the turn was
/// handed over: the intent is withdrawn, or the usage counts as unattested.
std::string release_review_dispatch_intent_before_enqueue(Database& db, std::string const& execution_id,
                                                          std::string const& session_id, std::string const& error);

}  // namespace ravel::orchestration

RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationReviewGateInput)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationReviewGateResult)
