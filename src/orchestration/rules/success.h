// Writing the success of a version-2 step attempt: the canonical proof-only
// completion of gates and merge barriers, the authorization of a proven
// success, the succeeded-step writer behind an exact status fence, the
// replay comparison and the success-first rule of a terminal request.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "json/json_fwd.h"
#include "orchestration/inputs.h"
#include "orchestration/records.h"
#include "orchestration/rules/run_success.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// The transition a gate or merge barrier succeeds with, from durable evidence.
Result<TransitionOrchestrationStepInput> canonical_v2_proven_step_completion_tx(OrchestrationTx& tx,
                                                                                OrchestrationRun const& run,
                                                                                OrchestrationStepAttempt const& step);
/// The authority for a proven success; none for a legacy plan.
Result<std::optional<V2StepCompletionAuthority>> authorize_v2_proven_step_success_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step);
/// Writes the success of an active attempt and its "step.status_changed".
Result<std::pair<OrchestrationStepAttempt, OrchestrationEvent>> apply_v2_succeeded_step_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step,
    TransitionOrchestrationStepInput const& input, std::optional<V2StepCompletionAuthority> authority,
    std::string_view trigger, std::int64_t now);
/// Whether a repeated completion asks for exactly the stored success.
bool v2_success_replay_matches(OrchestrationStepAttempt const& stored, TransitionOrchestrationStepInput const& input);
/// The completion input of an agent task from its attested terminal.
TransitionOrchestrationStepInput agent_completion_input(std::string_view run_id, OrchestrationStepAttempt const& step,
                                                        std::string_view session_id,
                                                        OrchestrationAgentTerminalAttestation const& attestation);
/// Appends "step.agent_completed" with the binding of the attempt as it will
/// be stored after the given completion.
Result<OrchestrationEvent> append_agent_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                      OrchestrationStepAttempt const& step,
                                                      TransitionOrchestrationStepInput const& completion,
                                                      std::int64_t now);

/// An applied success and its events in append order.
struct AppliedSuccess {
    OrchestrationStepAttempt step;
    std::vector<OrchestrationEvent> events;
};
/// Applies a success the durable evidence already proves, if any.
Result<std::optional<AppliedSuccess>> apply_v2_success_first_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                                OrchestrationStepAttempt const& step, Json const& node,
                                                                std::int64_t now);

}  // namespace ravel::orchestration
