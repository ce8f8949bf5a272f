// The durable terminal evidence of one version-2 step attempt (its command
// and review executions and decided approvals, with the usage the reviews
// report and at most one negative finding), the usage arithmetic over it,
// and the reconciliation of a failed or cancelled agent attempt's accounting
// from its staged attestation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// Usage as cost (none when unknown) and token counts.
struct TerminalUsage {
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

/// Reads the attempt's terminal executions and approvals; writes nothing.
Result<V2TerminalEvidenceSummary> collect_v2_terminal_evidence_tx(OrchestrationTx& tx, std::string_view run_id,
                                                                  std::string_view step_id, std::int64_t attempt);
/// The sum of two optional costs; none when either is unknown.
Result<std::optional<double>> sum_optional_cost(std::optional<double> a, std::optional<double> b,
                                                std::string_view context);
/// Adds the evidence's review usage to a usage.
Result<TerminalUsage> add_terminal_usage(TerminalUsage usage, V2TerminalEvidenceSummary const& evidence);

/// A failed or cancelled agent attempt with an attestation, brought up to
/// date with its attested output and usage.
struct ReconciledAttempt {
    OrchestrationStepAttempt step;
    std::optional<OrchestrationEvent> event;
};

/// None when the attempt is not a terminal agent attempt with an
/// attestation; otherwise the attempt as it now stands.
Result<std::optional<ReconciledAttempt>> reconcile_v2_terminal_attempt_accounting_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step, std::int64_t now);

}  // namespace ravel::orchestration
