// Ending an active version-2 step attempt as failed or cancelled from durable
// evidence: the negative terminal proof (gate findings, the attested agent
// terminal, pre-dispatch and stale-recovery cases) and its application
// behind the attempt's exact status fence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/result.h"
#include "json/json_fwd.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// What a negative terminal writes onto its attempt.
struct V2StepTerminalProof {
    OrchestrationStepStatus status = OrchestrationStepStatus::Failed;
    std::string diagnostic;
    std::optional<Json> output;
    std::string event_type;
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

/// The proof the attempt's durable evidence yields; none while native
/// accounting is not durable yet.
Result<std::optional<V2StepTerminalProof>> derive_v2_negative_terminal_proof_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step, Json const& node,
    OrchestrationStepStatus requested, bool pre_dispatch, bool stale_recovery);

/// Writes the proof onto an active attempt with its "step.status_changed";
/// an attempt already terminal is returned unchanged with no event.
Result<std::pair<OrchestrationStepAttempt, std::optional<OrchestrationEvent>>> apply_v2_terminal_proof_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step,
    V2StepTerminalProof const& proof, std::int64_t now);

}  // namespace ravel::orchestration
