// Terminal accounting of a version-2 run: the usage and output of ended
// agent attempts reconciled from their attestations and gate evidence, and
// in-flight attempts whose terminal proofs are durable brought to an end.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "orchestration/records.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// The rewritten attempts and their "step.terminal_accounting_reconciled"
/// events, in node id order; all or nothing.
Result<std::pair<std::vector<OrchestrationStepAttempt>, std::vector<OrchestrationEvent>>>
reconcile_v2_terminal_step_accounting(Database& db, std::string_view run_id,
                                      OrchestrationClock const& clock = system_orchestration_clock());
/// Resolves every in-flight attempt whose terminal proof is durable, pass
/// after pass until nothing changes; each resolution commits by itself.
Result<std::pair<std::vector<OrchestrationStepAttempt>, std::vector<OrchestrationEvent>>>
reconcile_v2_execution_proofs(Database& db, std::string_view run_id,
                              OrchestrationClock const& clock = system_orchestration_clock());

}  // namespace ravel::orchestration
