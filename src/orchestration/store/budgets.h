// Budget exhaustion of version-2 runs: the fenced move of an exhausted run
// to recovering with its unscheduled steps cancelled, the duration scan the
// watchdog runs, and the budget fence before a prompt is dispatched.
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "orchestration/inputs.h"
#include "orchestration/records.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// Proves the exhaustion and fences the run in recovering; a matching
/// repeat answers the current detail with no events.
Result<std::pair<OrchestrationRunDetail, std::vector<OrchestrationEvent>>> prepare_v2_budget_exhaustion(
    Database& db, TerminalizeV2BudgetInput input, OrchestrationClock const& clock = system_orchestration_clock());
/// Runs whose duration budget has elapsed (or is being terminalized).
Result<std::vector<TerminalizeV2BudgetInput>> expired_v2_duration_budget_inputs(
    Database& db, OrchestrationClock const& clock = system_orchestration_clock());
/// The run's duration deadline for a prompt of the latest running admitted
/// attempt; none for legacy runs or without a duration limit.
Result<std::optional<std::int64_t>> validate_v2_prompt_budget_dispatch(
    Database& db, std::string_view run_id, std::string_view step_id, std::int64_t attempt,
    OrchestrationClock const& clock = system_orchestration_clock());

}  // namespace ravel::orchestration
