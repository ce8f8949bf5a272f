// The step commands of an orchestration run: start admission under the run
// budget, renderer transitions (on version-2 runs the renderer schedules but
// never supplies results, usage or workspace bindings), completion from
// backend proofs and agent terminals, and skip, retry, reassign and the
// attempt list.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "json/json.h"
#include "orchestration/inputs.h"
#include "orchestration/records.h"

namespace ravel {

class AppState;
class Shell;

namespace commands::orchestration {

class OrchestrationRunEffects;

/// The renderer gate: whether the run is a version-2 run, or the refusal.
/// May drop metadata (failure and cancellation) or rewrite the binding (a
/// running agent task gets its live session's durable workspace).
std::expected<bool, std::string> authorize_v2_renderer_step_transition(
    AppState& state, OrchestrationRunEffects& effects, ravel::orchestration::TransitionOrchestrationStepInput& input);

/// An attempt after a store change and the events the change appended.
struct StepOutcome {
    ravel::orchestration::OrchestrationStepAttempt step;
    std::vector<ravel::orchestration::OrchestrationEvent> events;
};

/// The transition without the fence: version-2 failures and cancellations
/// through the backend terminal resolution, the rest through the store.
std::expected<StepOutcome, std::string> orchestration_transition_step_inner(
    AppState& state, OrchestrationRunEffects& effects, ravel::orchestration::TransitionOrchestrationStepInput input);

/// {"outcome":"started","step":…} or {"outcome":"deferred","backpressure":…}.
std::expected<Json, std::string> orchestration_try_start_step(Shell& shell, AppState& state,
                                                              ravel::orchestration::TransitionOrchestrationStepInput input);

/// The agent task's completion from its staged terminal; emits nothing.
std::expected<StepOutcome, std::string> orchestration_complete_agent_task_inner(
    AppState& state, OrchestrationRunEffects& effects, ravel::orchestration::CompleteV2AgentTaskInput const& input);

}  // namespace commands::orchestration
}  // namespace ravel
