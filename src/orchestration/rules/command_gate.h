// The owner check a command gate passes before its command may run.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// The run is running, the attempt is its step's latest and active, and a
/// version-2 budget still admits the effect; the run's duration deadline
/// when it has one.
Result<std::optional<std::int64_t>> validate_command_gate_owner_tx(OrchestrationTx& tx, std::string_view run_id,
                                                                   std::string_view step_id, std::int64_t attempt,
                                                                   std::int64_t now);

}  // namespace ravel::orchestration
