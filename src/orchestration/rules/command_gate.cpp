#include "orchestration/rules/command_gate.h"

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/plan_json.h"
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
    OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    if (latest.attempt != attempt)
        return std::unexpected(invalid_input(fmt::format("command gate attempt {} is stale for step {}; latest attempt is {}",
                                                         attempt, step_id, latest.attempt)));
    if (step.status != S::Running && step.status != S::Verifying && step.status != S::Merging)
        return std::unexpected(
            invalid_input(fmt::format("command gate requires an active step attempt, found {}", as_str(step.status))));
    if (!TRY(orchestration_run_is_v2(run))) return std::optional<std::int64_t>();
    constexpr std::string_view effect = "command gate";
    {
        constexpr std::string_view context = "Read V2 effect budget admission failed";
        auto stmt =
            TRY(in_context(tx.prepare("SELECT budget_admitted_at FROM orchestration_step_attempts WHERE id = ?1"), context));
        TRY_VOID(in_context(stmt.bind(1, step.id), context));
        if (!TRY(in_context(stmt.step(), context)) || stmt.column_is_null(0))
            return std::unexpected(invalid_input(fmt::format("V2 {} attempt {} for {} has no durable budget admission",
                                                             effect, attempt, step_id)));
    }
    auto limit = TRY(v2_budget_i64(json_member(run.budget, "maxDurationMs"), "maxDurationMs"));
    if (!limit) return std::optional<std::int64_t>();
    if (!run.started_at)
        return std::unexpected(invalid_input(fmt::format("V2 {} has no durable duration-budget start time", effect)));
    std::int64_t deadline = 0;
    if (__builtin_add_overflow(*run.started_at, *limit, &deadline))
        return std::unexpected(invalid_input("V2 duration budget deadline exceeds the durable timestamp range"));
    if (now >= deadline)
        return std::unexpected(invalid_input(
            fmt::format("V2 {} denied because run {} reached its backend duration deadline", effect, run_id)));
    return std::optional(deadline);
}

}  // namespace ravel::orchestration
