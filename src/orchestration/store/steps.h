// The step operations of the orchestration store: caller-driven status
// transitions (with budget admission and dependency checks on version-2
// runs, where results, failures and successes belong to the backend), the
// policy-fenced skip, retry with its cascade, and reassignment.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "orchestration/inputs.h"
#include "orchestration/records.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// An attempt after a step operation and the events that operation appended
/// for the caller to emit, in order.
struct StepChange {
    OrchestrationStepAttempt step;
    std::vector<OrchestrationEvent> events;
};

/// Moves one attempt (the latest when none is named) to the requested
/// status; no event on an idempotent replay.
Result<StepChange> transition_orchestration_step(Database& db, TransitionOrchestrationStepInput const& input,
                                                 OrchestrationClock const& clock = system_orchestration_clock());
/// Skips the step's latest attempt (a failed or cancelled one is retried
/// first); every event the call appended.
Result<StepChange> skip_orchestration_step(Database& db, std::string_view run_id, std::string_view step_id,
                                           std::optional<std::string> const& reason,
                                           OrchestrationClock const& clock = system_orchestration_clock());
/// A new pending attempt of a failed or cancelled step and of its finished
/// descendants; events: the reopened run's, then "step.retry_requested".
Result<StepChange> retry_orchestration_step(Database& db, std::string_view run_id, std::string_view step_id,
                                            OrchestrationClock const& clock = system_orchestration_clock());
/// Changes a step's executor; events: the reopened run's, then
/// "step.reassigned".
Result<StepChange> reassign_orchestration_step(Database& db, ReassignOrchestrationStepInput const& input,
                                               OrchestrationClock const& clock = system_orchestration_clock());

}  // namespace ravel::orchestration
