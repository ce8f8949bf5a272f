// A dispatched managed agent turn whose provider usage was never attested:
// its step and run fail with usage unknown, or, when the run ended first,
// the terminal attempt (and a failed run) are marked.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "orchestration/records.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// The events appended, in order; empty when everything already carries the
/// marker.
Result<std::vector<OrchestrationEvent>> terminalize_v2_unattested_provider_usage(
    Database& db, std::string_view run_id, std::string_view step_id, std::int64_t attempt, std::string_view diagnostic,
    OrchestrationClock const& clock = system_orchestration_clock());

}  // namespace ravel::orchestration
