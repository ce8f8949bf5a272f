// Version-2 step success from backend evidence only: proof-only completion
// of gates and merge barriers, and the completion of a read-only agent task
// from the terminal attestation its session staged.
#pragma once

#include "core/result.h"
#include "orchestration/inputs.h"
#include "orchestration/store/frame.h"
#include "orchestration/store/steps.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// Marks the exact latest attempt of a gate or merge barrier succeeded from
/// its durable proof; a matching replay answers the stored attempt.
Result<StepChange> complete_v2_proven_step(Database& db, TransitionOrchestrationStepInput const& input,
                                           OrchestrationClock const& clock = system_orchestration_clock());
/// Marks a running read-only agent task succeeded from its attested
/// terminal; events "step.agent_completed", then "step.status_changed".
Result<StepChange> complete_v2_agent_task(Database& db, CompleteV2AgentTaskInput const& input,
                                          OrchestrationClock const& clock = system_orchestration_clock());

/// A request to fail or cancel the exact latest attempt: a success the
/// durable evidence proves is applied first; otherwise the negative proof.
/// An attempt already ended is answered as stored.
Result<StepChange> resolve_v2_step_terminal_request_inner(Database& db, std::string_view run_id,
                                                          std::string_view step_id, std::int64_t attempt,
                                                          OrchestrationStepStatus requested, bool pre_dispatch,
                                                          bool stale_recovery,
                                                          OrchestrationClock const& clock = system_orchestration_clock());

}  // namespace ravel::orchestration
