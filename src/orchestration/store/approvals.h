// Approvals of the orchestration store: requests (an identical bound request
// answered with its stored approval), the run's list, decisions, and the
// subject a native confirmation dialog shows.
#pragma once

#include <optional>
#include <string>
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

/// The stored approval and its "approval.requested" event, which is absent
/// when an identical bound request was already stored.
Result<std::pair<OrchestrationApproval, std::optional<OrchestrationEvent>>> request_orchestration_approval(
    Database& db, RequestOrchestrationApprovalInput const& input,
    OrchestrationClock const& clock = system_orchestration_clock());
/// The run's approvals, oldest request first.
Result<std::vector<OrchestrationApproval>> list_orchestration_approvals(Database& db, std::string_view run_id);
/// Records a decision on a pending approval of the step's latest attempt.
Result<std::pair<OrchestrationApproval, OrchestrationEvent>> resolve_orchestration_approval(
    Database& db, ResolveOrchestrationApprovalInput const& input,
    OrchestrationClock const& clock = system_orchestration_clock());

Result<OrchestrationNativeApprovalSubject> orchestration_native_approval_subject(Database& db,
                                                                                 std::string_view approval_id);

}  // namespace ravel::orchestration
