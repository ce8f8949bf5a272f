// Reopening finished step attempts: the durable usage of a run and the
// projection of a blocked step, the attempt limits and the reopen budget,
// the reopen guard, the retry cascade, pending attempt copies, the retry
// itself and the frozen executor of a reassignment.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json_fwd.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

class OrchestrationTx;

/// Sums over every attempt of a run (reservations not included).
struct V2DurableUsage {
    double cost_usd = 0.0;
    bool cost_known = true;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

Result<V2DurableUsage> read_v2_durable_usage_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view context);
/// The durable value of a kind plus the node's frozen reservation of it.
Result<double> v2_blocked_budget_projection(OrchestrationTx& tx, OrchestrationRun const& run, std::string_view node_id,
                                            std::string_view kind, double durable);

/// The diagnostic with the unattested provider usage marker in front (once).
std::string unattested_provider_usage_error(std::string_view diagnostic);
/// Whether the text carries the unattested provider usage marker.
bool is_unattested_provider_usage_error(std::string_view text);

/// Whether the node may get one attempt more than the given one.
Result<void> ensure_retry_budget(OrchestrationRun const& run, OrchestrationStepAttempt const& step);
/// Whether one more attempt of the node still fits the cost and token budget.
Result<void> ensure_v2_reopen_budget_allows_attempt_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                       std::string_view node_id);
/// The attempt to reopen (its accounting settled first), or the refusal.
Result<OrchestrationStepAttempt> ensure_orchestration_attempt_may_be_reopened_tx(OrchestrationTx& tx,
                                                                                 OrchestrationRun const& run,
                                                                                 OrchestrationStepAttempt const& step,
                                                                                 std::int64_t now);
/// The latest attempts of the finished descendants that reopen with the step.
Result<std::vector<OrchestrationStepAttempt>> preflight_retry_cascade_tx(OrchestrationTx& tx,
                                                                         OrchestrationRun const& run,
                                                                         OrchestrationStepAttempt const& step,
                                                                         std::string_view step_id);
/// Inserts the next pending attempt of the node with the given executor.
Result<OrchestrationStepAttempt> insert_pending_attempt_copy_tx(OrchestrationTx& tx,
                                                                OrchestrationStepAttempt const& source,
                                                                Json const& executor, std::int64_t now);
Result<std::vector<OrchestrationStepAttempt>> insert_retry_descendants_tx(
    OrchestrationTx& tx, std::vector<OrchestrationStepAttempt> const& cascade, std::int64_t now);
/// The step and its authored descendants.
Result<std::set<std::string>> approval_scope_for_step(Json const& plan, std::string_view step_id);
/// Puts a failed run back to "queued" for a new attempt and journals its
/// "run.status_changed" with the trigger; context names a failed write.
Result<OrchestrationEvent> reopen_failed_run_tx(OrchestrationTx& tx, std::string_view run_id,
                                                std::string_view context, std::string_view trigger, std::int64_t now);
/// The "invalidatedDescendants" list of the new descendant attempts.
Json invalidated_descendants(std::vector<OrchestrationStepAttempt> const& descendants);

/// A retry: the new attempt, the reopened run's event and "step.retry_requested".
struct RetryOutcome {
    OrchestrationStepAttempt step;
    std::optional<OrchestrationEvent> run_event;
    OrchestrationEvent step_event;
};
Result<RetryOutcome> retry_orchestration_step_tx(OrchestrationTx& tx, std::string_view run_id,
                                                 std::string_view step_id, std::int64_t now);
/// A version-2 step keeps the executor it was compiled with.
Result<void> ensure_v2_reassignment_preserves_frozen_executor(OrchestrationRun const& run, std::string_view step_id,
                                                              Json const& executor);

}  // namespace ravel::orchestration
