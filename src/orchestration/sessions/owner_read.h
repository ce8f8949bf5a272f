// The one read of a managed owner's run and latest attempt that the owner
// checks and the frozen runtime share.
#pragma once

#include <expected>
#include <string>

#include "orchestration/managed_session_spawn.h"
#include "orchestration/records.h"

namespace ravel::orchestration_sessions {

/// The owner's run and its step's latest attempt (by attempt number).
struct OwnerRead {
    orchestration::OrchestrationRun run;
    orchestration::OrchestrationStepAttempt latest;
};

/// Refuses an owner whose attempt is not its step's latest.
std::expected<OwnerRead, std::string> read_owner(AppState& state, OrchestrationAgentSessionOwner const& owner);
/// Whether the owner's frozen node allows the purpose, on a read already made.
std::expected<void, std::string> check_frozen_purpose(OwnerRead const& read, OrchestrationManagedSessionPurpose purpose);

}  // namespace ravel::orchestration_sessions
