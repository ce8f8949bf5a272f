// The review gate command: the request checked against the frozen plan and
// the writer's unmoved work, a reservation an earlier run left behind
// recovered, the private reviewer's session reserved under the gate's step
// attempt, the review execution authorized (or its stored result replayed),
// the reviewer dispatched, torn down, and its result stored, proven terminal
// and settled in that order.
#pragma once

#include <expected>
#include <string>

#include "orchestration/gates/review_gate_records.h"

namespace ravel {
class AppState;
struct CommandContext;
}  // namespace ravel

namespace ravel::orchestration {

/// Runs one review gate; its result, or an error text.
std::expected<OrchestrationReviewGateResult, std::string> orchestration_execute_review_gate(
    CommandContext const& app, AppState& state, OrchestrationReviewGateInput const& input);

}  // namespace ravel::orchestration
