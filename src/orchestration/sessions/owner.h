// The normal forms every managed-session routine applies first: the session
// id as a lower-case hyphenated UUID and the owner with trimmed ids and a
// positive attempt, and the purposes' names.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "orchestration/managed_session_spawn.h"

namespace ravel::orchestration_sessions {

/// The trimmed id as a lower-case hyphenated UUID. Errors: "Orchestration
/// sessionId cannot be empty", "Orchestration sessionId must be a valid UUID".
std::expected<std::string, std::string> normalized_session_id(std::string_view session_id);

/// The owner with trimmed ids. Errors, in this order: "Orchestration session
/// runId cannot be empty", "... stepId cannot be empty", "Orchestration
/// session attempt must be positive".
std::expected<OrchestrationAgentSessionOwner, std::string> normalized_owner(OrchestrationAgentSessionOwner const& owner);

/// "AgentTurn", "WorkspaceMaterialization", "PrivateReview".
std::string_view purpose_variant_name(OrchestrationManagedSessionPurpose purpose);

}  // namespace ravel::orchestration_sessions
