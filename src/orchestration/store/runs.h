// The run operations of the orchestration store: the idempotent run start,
// the run reads, the status transitions under the run status rules and the
// proof that a run owns no durable effect any more.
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

/// Starts a run from an approved version-2 plan: the run (queued), one
/// pending attempt per node, the start request and "run.created". A repeated
/// request with the same id, hash and payload answers the stored run and its
/// stored "run.created".
Result<std::pair<OrchestrationRunDetail, OrchestrationEvent>> start_orchestration_run(
    Database& db, StartOrchestrationRunInput input, OrchestrationClock const& clock = system_orchestration_clock());

/// The run with every attempt, ordered by node id, then attempt.
Result<OrchestrationRunDetail> get_orchestration_run(Database& db, std::string_view run_id);
/// Runs newest first, at most limit (1 to 500, 100 when none).
Result<std::vector<OrchestrationRun>> list_orchestration_runs(Database& db,
                                                              std::optional<std::string> const& project_path,
                                                              std::optional<OrchestrationRunStatus> status,
                                                              std::optional<std::int64_t> limit);
/// The runs not yet succeeded, failed or cancelled, most recently updated
/// first.
Result<std::vector<OrchestrationRun>> list_nonterminal_orchestration_runs(
    Database& db, std::optional<std::string> const& project_path);

/// A run after a status change and the events it appended, in order.
struct RunTransition {
    OrchestrationRun run;
    std::vector<OrchestrationEvent> events;
};

/// Moves a run to another status under the run status rules; a terminal
/// target cancels the run's pending approvals and unfinished attempts.
Result<RunTransition> transition_orchestration_run(Database& db, TransitionOrchestrationRunInput input,
                                                   OrchestrationClock const& clock = system_orchestration_clock());

/// Refuses while the run still has an unsettled managed session or a
/// reserved command or review execution.
Result<void> assert_orchestration_run_durable_zero(Database& db, std::string_view run_id);

/// Whether the run could become succeeded now (the refusal a transition to
/// "succeeded" would give); reads only.
Result<void> validate_orchestration_run_may_succeed(Database& db, std::string_view run_id);

/// Whether the run status rules allow from → to (a status to itself always is).
bool run_status_can_transition(OrchestrationRunStatus from, OrchestrationRunStatus to);

}  // namespace ravel::orchestration
