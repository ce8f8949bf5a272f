// The primitives every orchestration rule uses inside its caller's open
// transaction: the run and step reads, the run's gap-free event journal, the
// run's durable project key, the one-nonterminal-run-per-project rule and the
// lapse of pending approvals.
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

/// The run by id (unchanged); "run {} does not exist" when there is none.
Result<OrchestrationRun> read_run_tx(OrchestrationTx& tx, std::string_view run_id);
/// The given attempt of a step, or its latest attempt when none is given;
/// "step {}{} does not exist in run {}" when there is none.
Result<OrchestrationStepAttempt> read_step_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view step_id,
                                              std::optional<std::int64_t> attempt);
/// Appends one event under the run's next sequence number (which also
/// refreshes the run's updated_at) and returns it.
Result<OrchestrationEvent> append_event_tx(OrchestrationTx& tx, std::string_view run_id,
                                           std::optional<std::string> const& step_id, std::string_view event_type,
                                           Json const& payload, std::int64_t now);
/// The run's stored project key, recomputed and stored when missing or blank.
Result<std::string> ensure_run_project_key_tx(OrchestrationTx& tx, OrchestrationRun const& run);
/// Refuses when another nonterminal run holds the project key.
Result<void> ensure_no_other_active_run_tx(OrchestrationTx& tx, std::string_view project_key,
                                           std::string_view project_path, std::optional<std::string_view> exclude);
/// Cancels the run's pending approvals (only those of the given steps when a
/// scope is given) with an "approval.resolved" event each; returns them.
Result<std::vector<OrchestrationEvent>> cancel_pending_approvals_tx(OrchestrationTx& tx, std::string_view run_id,
                                                                    std::set<std::string> const* scope,
                                                                    std::string_view note, std::int64_t now);

}  // namespace ravel::orchestration
