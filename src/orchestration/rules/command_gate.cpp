/*
 * Decides whether a step attempt may still run a command, reading everything through the caller's
 * transaction. The run's state is checked first, then the attempt's place and status, and last the
 * version-2 budget. The first check that fails returns its error, and the later ones are not
 * reached.
 */
#include "orchestration/rules/command_gate.h"

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/rules/budget.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

Result<std::optional<std::int64_t>> validate_command_gate_owner_tx(OrchestrationTx& tx, std::string_view run_id,
                                                                   std::string_view step_id, std::int64_t attempt,
                                                                   std::int64_t now) {
    using S = OrchestrationStepStatus;
    OrchestrationRun const run = TRY(read_run_tx(tx, run_id));
    if (run.status != OrchestrationRunStatus::Running)
        return std::unexpected(
            invalid_input(fmt::format("command gate requires a running run, found {}", as_str(run.status))));
    OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run_id, step_id, attempt));
    // Without an attempt number the read gives the latest attempt, so attempt 2 is refused once
    // attempt 3 exists, even if row 2 still says running.
    OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    if (latest.attempt != attempt)
        return std::unexpected(invalid_input(fmt::format("command gate attempt {} is stale for step {}; latest attempt is {}",
                                                         attempt, step_id, latest.attempt)));
    if (step.status != S::Running && step.status != S::Verifying && step.status != S::Merging)
        return std::unexpected(
            invalid_input(fmt::format("command gate requires an active step attempt, found {}", as_str(step.status))));
    // An empty optional is success without a deadline, not a refusal.
    if (!TRY(orchestration_run_is_v2(run))) return std::optional<std::int64_t>();
    return validate_v2_attempt_effect_budget_tx(tx, run, step, "command gate", now);
}

}  // namespace ravel::orchestration
