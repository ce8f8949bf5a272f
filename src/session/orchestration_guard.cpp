/*
 * Answers whether an orchestration run owns a session and keeps the generic session commands away
 * from owned ones. The check asks the stored records first, then the live agent registry, then the
 * review gates, and both the refusal and the list filter build on it. A source that cannot answer
 * yields an error rather than a no, so a caller stops instead of treating the session as generic.
 */
#include "session/orchestration_guard.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/app_error.h"
#include "core/text.h"
#include "core/uuid_text.h"
#include "orchestration/agent_session_registry.h"
#include "storage/orchestration_ownership.h"
#include "storage/session_store.h"

namespace ravel::session {

std::expected<bool, std::string> is_orchestration_managed_session(AppState& state, std::string const& session_id) {
    auto durable = is_orchestration_managed_session_id(*state.db, session_id);
    if (!durable) return std::unexpected(AppError::database(durable.error()).message());
    // A stored record settles the question, so a failing live source cannot spoil an answer
    // already known.
    if (*durable) return true;

    bool live = false;
    // An id that is not a UUID once trimmed skips the registry and leaves live false; it is not an
    // error.
    if (canonical_uuid(trim(session_id))) {
        if (std::shared_ptr<OrchestrationAgentSessionRegistry> registry = state.orchestration_agent_sessions) {
            auto held = registry->is_orchestration_agent_session(session_id);
            if (!held) return std::unexpected(held.error());
            live = *held;
        }
    }

    bool reviewed = false;
    // An absent gate registry counts as a no, like an absent agent registry above.
    if (std::shared_ptr<ReviewGateEventRegistry> gates = state.review_gate_sinks) {
        auto active = gates->is_active(session_id);
        if (!active) return std::unexpected(active.error());
        reviewed = *active;
    }
    return live || reviewed;
}

std::string orchestration_owned_refusal(std::string_view action) {
    return fmt::format(
        "An orchestration-owned session cannot be {} through the generic session lifecycle; manage or cancel its "
        "orchestration run instead",
        action);
}

std::expected<void, std::string> reject_orchestration_owned_session(AppState& state, std::string const& session_id,
                                                                    std::string_view action) {
    auto owned = is_orchestration_managed_session(state, session_id);
    if (!owned) return std::unexpected(owned.error());
    if (*owned) return std::unexpected(orchestration_owned_refusal(action));
    return {};
}

std::expected<std::vector<PersistedSession>, std::string> retain_generic_sessions(
    AppState& state, std::vector<PersistedSession> sessions) {
    std::vector<PersistedSession> kept;
    kept.reserve(sessions.size());
    for (auto& row : sessions) {
        if (row.team_role && *row.team_role == "worker") continue;
        auto owned = is_orchestration_managed_session(state, row.id);
        if (!owned) return std::unexpected(owned.error());
        // The row is moved out only after its id has been used for the check.
        if (!*owned) kept.push_back(std::move(row));
    }
    return kept;
}

}  // namespace ravel::session
