#include "orchestration/gates/review_gate_execution.h"

#include <limits>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/commands/managed_session_absence.h"
#include "orchestration/gates/frozen_review.h"
#include "orchestration/gates/review_recovery.h"
#include "orchestration/gates/review_snapshots.h"
#include "orchestration/rules/retry.h"
#include "storage/database.h"

namespace ravel::orchestration {

std::expected<OrchestrationReviewGateResult, std::string> orchestration_execute_review_gate(
    AppState& state, Shell& shell, OrchestrationReviewGateInput const& input) {
    if (input.timeout_ms < 1 || input.timeout_ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return std::unexpected(std::string("Review gate timeout must fit the positive durable integer range"));
    if (!state.db) return std::unexpected(std::string("Database error: database is unavailable"));
    auto runtime = load_frozen_review_runtime(*state.db, input);
    if (!runtime) return std::unexpected(runtime.error());
    if (auto unmoved = validate_frozen_review_snapshot(*runtime, input); !unmoved)
        return std::unexpected(unmoved.error());
    auto scope = resolve_private_review_git_scope(*runtime, input);
    if (!scope) return std::unexpected(scope.error());
    if (runtime->agent == agents::AgentId::Codex)
        return std::unexpected(std::string(
            "Managed Codex orchestration is unavailable because the current Codex sandbox cannot confine reads to the "
            "frozen workspace; choose Claude Code or OpenCode"));

    auto recovered = recover_stale_review_reservation_for_retry_with_process_absence_proof(
        state, input, commands::orchestration::live_managed_session_process_absence_proof, cleanup_review_snapshot);
    if (!recovered) return std::unexpected(recovered.error());
    if (*recovered) {
        if (!(*recovered)->dispatched)
            return std::unexpected(fmt::format(
                "Recovered interrupted review execution {} as failed because no backend owner or process remained. "
                "Retry the writer through a new orchestration attempt.",
                (*recovered)->execution_id));
        commands::orchestration::emit_events(shell, (*recovered)->events);
        return std::unexpected(unattested_provider_usage_error(
            fmt::format("recovered private review execution {} had durable provider dispatch without complete "
                        "terminal usage; the owning run cannot be retried",
                        (*recovered)->execution_id)));
    }

    // The private reviewer is an orchestration-managed session; without the
    // application's managed session registry no reviewer can be reserved, and
    // nothing of the review has been created at this point.
    if (!state.orchestration_agent_sessions)
        return std::unexpected(std::string("Orchestration session registry is unavailable"));
    return std::unexpected(std::string("Private review ownership reservation disappeared"));
}

}  // namespace ravel::orchestration
