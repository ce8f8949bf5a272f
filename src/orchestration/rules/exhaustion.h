// The proof that a version-2 run's frozen budget is exhausted, computed from
// durable usage (and, for a limit not yet crossed, the blocked step's frozen
// reservation); it writes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "orchestration/inputs.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// Which limit is exhausted and by how much.
struct V2BudgetExhaustionProof {
    std::string error;
    std::optional<std::string> blocked_step_id;
    std::string kind;
    double limit = 0;
    double consumed = 0;
    double actual = 0;
};

Result<V2BudgetExhaustionProof> prove_v2_budget_exhaustion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                              TerminalizeV2BudgetInput const& input, std::int64_t now);

}  // namespace ravel::orchestration
