// The reads of orchestration merge intents: one by its operation key, the
// pending ones of a run, and whether a step attempt has any merge operation.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// The intent with that key, whatever its status.
Result<OrchestrationMergeIntent> get_orchestration_merge_intent(Database& db, std::string_view operation_key);
/// The run's intents still in status "intent", oldest first.
Result<std::vector<OrchestrationMergeIntent>> list_pending_orchestration_merge_intents(Database& db,
                                                                                      std::string_view run_id);
/// Whether any merge operation is recorded for the step attempt.
Result<bool> orchestration_merge_operation_exists(Database& db, std::string_view run_id, std::string_view step_id,
                                                  std::int64_t attempt);

}  // namespace ravel::orchestration
