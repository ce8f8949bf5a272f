/*
 * Puts a caller's session id and owner into one fixed form, so that later comparisons and lookups
 * don't fail over stray spaces; bad input comes back as an error text, and the first check that
 * fails decides which one.
 */
#include "orchestration/sessions/owner.h"

#include "core/text.h"
#include "core/uuid_text.h"

namespace ravel::orchestration_sessions {

std::expected<std::string, std::string> normalized_session_id(std::string_view session_id) {
    std::string_view const trimmed = trim(session_id);
    // Tested after trimming, so an id of only spaces counts as empty instead of as a malformed
    // UUID.
    if (trimmed.empty()) return std::unexpected(std::string("Orchestration sessionId cannot be empty"));
    auto canonical = canonical_uuid(trimmed);
    if (!canonical) return std::unexpected(std::string("Orchestration sessionId must be a valid UUID"));
    return std::string(*canonical);
}

std::expected<OrchestrationAgentSessionOwner, std::string> normalized_owner(OrchestrationAgentSessionOwner const& owner) {
    OrchestrationAgentSessionOwner out{std::string(trim(owner.run_id)), std::string(trim(owner.step_id)), owner.attempt};
    if (out.run_id.empty()) return std::unexpected(std::string("Orchestration session runId cannot be empty"));
    if (out.step_id.empty()) return std::unexpected(std::string("Orchestration session stepId cannot be empty"));
    // Attempts count from 1, so 0 and negative numbers are refused.
    if (out.attempt < 1) return std::unexpected(std::string("Orchestration session attempt must be positive"));
    return out;
}

std::string_view purpose_variant_name(OrchestrationManagedSessionPurpose purpose) {
    switch (purpose) {
        case OrchestrationManagedSessionPurpose::AgentTurn: return "AgentTurn";
        case OrchestrationManagedSessionPurpose::WorkspaceMaterialization: return "WorkspaceMaterialization";
        case OrchestrationManagedSessionPurpose::PrivateReview: return "PrivateReview";
    }
    // Reached only when the value matches none of the cases above, which a C++ enum can hold after
    // a cast.
    return "AgentTurn";
}

}  // namespace ravel::orchestration_sessions
