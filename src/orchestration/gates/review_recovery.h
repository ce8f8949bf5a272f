// Before a review gate runs again, a reservation an earlier run of the same
// gate left behind is recovered: only when it is at least 30 seconds old, no
// binding, managed session or live agent still names its session (checked
// again under the run's fence and the worktree lifecycle lock), its
// processes are proven gone and its snapshot removed. A recorded dispatch
// fails the owning run for unattested usage first.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "orchestration/gates/gate_recovery.h"
#include "orchestration/gates/review_gate_records.h"
#include "orchestration/records.h"
#include "orchestration/store/frame.h"

namespace ravel {
class AppState;
}

namespace ravel::orchestration {

/// How old a reservation must be before it is recovered.
inline constexpr std::int64_t kStaleReviewAgeMs = 30'000;

/// A recovered reservation, with the run events a recorded dispatch caused.
struct RecoveredStaleReviewExecution {
    std::string execution_id;
    bool dispatched = false;
    std::vector<OrchestrationEvent> events;
};

std::expected<std::optional<RecoveredStaleReviewExecution>, std::string>
recover_stale_review_reservation_for_retry_with_process_absence_proof(
    AppState& state, OrchestrationReviewGateInput const& input, GateProcessAbsenceProof const& proof,
    ReviewSnapshotCleanupOperation const& cleanup, OrchestrationClock const& clock = system_orchestration_clock());

}  // namespace ravel::orchestration
