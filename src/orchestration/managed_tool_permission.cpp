/*
 * Checks a lease against the wall clock, and answers for a session when no evaluator can read its
 * plan. Neither check changes state, and a failed lookup is passed on as an error instead of
 * counting as unmanaged.
 */
#include "orchestration/managed_tool_permission.h"

#include <chrono>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "storage/orchestration_ownership.h"

namespace ravel {

std::expected<void, std::string> ensure_response_deadline(ManagedToolPermissionLease const& lease) {
    if (!lease.deadline_epoch_ms) return {};
    auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    // Reaching the deadline already counts as expired: a deadline of 1000 fails at 1000 and passes
    // at 999.
    if (now_ms >= *lease.deadline_epoch_ms)
        return std::unexpected(std::string("Managed orchestration duration budget expired before tool authorization"));
    return {};
}

ManagedToolDecision evaluate_without_orchestration_runtime(std::string const& session_id, AppState& state) {
    if (!state.db) return std::unexpected(std::string("Orchestration session registry is unavailable"));
    auto managed = is_orchestration_managed_session_id(*state.db, session_id);
    // The error must be handled before *managed is read, because a failed lookup holds no answer.
    if (!managed) return std::unexpected(managed.error());
    if (*managed)
        return std::unexpected(
            fmt::format("Session {} is orchestration-managed but no orchestration runtime can evaluate its policy",
                        session_id));
    return ManagedToolNotManaged{};
}

}  // namespace ravel
