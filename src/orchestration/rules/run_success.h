// What lets a version-2 step or run count as finished: the success proof of
// each node kind (agent completion binding, merge barrier, writer merge, gate
// outputs), the skip authority of the frozen failure policies, run success
// and step dependency readiness, and the one-shot completion authority.
// Legacy plans (schemaVersion 1 or none) pass these checks unconditionally.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// The in-memory permission to write exactly one attempt as succeeded.
struct V2StepCompletionAuthority {
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
};

V2StepCompletionAuthority mint_v2_step_completion_authority(OrchestrationRun const& run,
                                                            OrchestrationStepAttempt const& step);
/// Accepts unless a version-2 success lacks an authority for exactly this
/// attempt.
Result<void> consume_v2_step_completion_authority(bool is_v2, OrchestrationStepStatus target, std::string_view run_id,
                                                  OrchestrationStepAttempt const& step,
                                                  std::optional<V2StepCompletionAuthority> authority);

/// The agent attempt's latest "step.agent_completed" carries its binding.
Result<void> validate_v2_agent_task_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                  OrchestrationStepAttempt const& step);
/// Every transitive ancestor of the barrier finished with proof or was
/// skipped with authority.
Result<void> validate_v2_merge_barrier_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                     std::string_view barrier_id);
/// The proof a succeeded attempt's node kind needs.
Result<void> validate_v2_succeeded_step_proof_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                 OrchestrationStepAttempt const& step);
/// Whether the frozen failure policies authorize skipping the node.
Result<void> validate_v2_skip_authority_tx(OrchestrationTx& tx, OrchestrationRun const& run, std::string_view step_id);
/// Whether the run may become succeeded.
Result<void> validate_v2_run_success_tx(OrchestrationTx& tx, OrchestrationRun const& run);
/// Whether every dependency of the node finished with proof or authority.
Result<void> validate_v2_step_dependencies_ready_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                    std::string_view step_id);

}  // namespace ravel::orchestration
