// Bringing a version-2 run whose attempts were left active (by a restart, or
// a result that reached the database but was never applied) back to a state
// the front end can continue from.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "orchestration/records.h"

namespace ravel {

class AppState;
class Shell;

namespace commands::orchestration {

/// Applies the durable terminal proofs to the run's active attempts; the
/// attempts resolved.
std::expected<std::vector<ravel::orchestration::OrchestrationStepAttempt>, std::string>
orchestration_reconcile_execution_proofs(Shell& shell, AppState& state, std::string const& run_id);

/// Full stale-attempt recovery; the run stays "recovering".
std::expected<ravel::orchestration::OrchestrationRunDetail, std::string> orchestration_recover_stale_attempts(
    Shell& shell, AppState& state, std::string const& run_id);

}  // namespace commands::orchestration
}  // namespace ravel
