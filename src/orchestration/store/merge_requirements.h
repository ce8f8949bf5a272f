// The merge fence's requirement check, answered by the orchestration rules
// inside the fence's own transaction.
#pragma once

#include "storage/orchestration_merge_fence.h"

namespace ravel::orchestration {

/// Reads the run and proves the writer's merge requirements for the fence's
/// exact request; the writer's frozen write scope.
OrchestrationMergeRequirements orchestration_merge_requirements();

}  // namespace ravel::orchestration
