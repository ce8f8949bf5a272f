// The one read of a managed owner's run and latest attempt that the owner
// checks and the frozen runtime share.
#pragma once

#include <expected>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "orchestration/managed_session_spawn.h"
#include "orchestration/records.h"

namespace ravel::orchestration_sessions {

/// The owner's run and its step's latest attempt (by attempt number).
struct OwnerRead {
    orchestration::OrchestrationRun run;
    orchestration::OrchestrationStepAttempt latest;
    std::vector<orchestration::OrchestrationStepAttempt> steps;  ///< every attempt of the run
};

/// Refuses an owner whose attempt is not its step's latest.
std::expected<OwnerRead, std::string> read_owner(AppState& state, OrchestrationAgentSessionOwner const& owner);
/// validate_bound_agent_session_owner, keeping its read for later checks; the
/// read's plan holds only the owner's node, enough for an agent turn's frozen
/// runtime and purpose.
std::expected<std::pair<std::optional<std::int64_t>, OwnerRead>, std::string> validate_bound_owner_read(
    AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner);
/// Whether the owner's frozen node allows the purpose, on a read already made.
std::expected<void, std::string> check_frozen_purpose(OwnerRead const& read, OrchestrationManagedSessionPurpose purpose);

class FrozenManagedRuntime;
/// The frozen runtime of a read already made; an agent turn's prompt only
/// with_prompt (it needs the whole plan and every attempt).
std::expected<std::shared_ptr<FrozenManagedRuntime const>, std::string> frozen_managed_runtime_of(
    OwnerRead const& read, OrchestrationManagedSessionPurpose purpose, bool with_prompt = true);

}  // namespace ravel::orchestration_sessions
