// The review gate command: the request checked against the frozen plan and
// the writer's unmoved work, a reservation an earlier run left behind
// recovered, and the private reviewer's session reserved under the gate's
// step attempt.
#pragma once

#include <expected>
#include <string>

#include "orchestration/gates/review_gate_records.h"

namespace ravel {
class AppState;
class Shell;
}  // namespace ravel

namespace ravel::orchestration {

/// Runs one review gate; its result, or an error text.
std::expected<OrchestrationReviewGateResult, std::string> orchestration_execute_review_gate(
    AppState& state, Shell& shell, OrchestrationReviewGateInput const& input);

}  // namespace ravel::orchestration
