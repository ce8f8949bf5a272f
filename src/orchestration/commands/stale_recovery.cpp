/*
 * Recovers version-2 runs by applying execution proofs found in the store and then failing the
 * step attempts that are still active. Full recovery claims the run, marks it Recovering, frees
 * the fence while owned processes are stopped, then retakes it to apply proofs again, settle
 * session markers and resolve the newest attempt of each node. It uses the same claim as run
 * termination, so the two cannot overlap on one run. The narrower proof command takes the fence
 * alone. Neither path itself requests a terminal run status.
 */
#include "orchestration/commands/stale_recovery.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "app_state/app_state.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/commands/run_effects.h"
#include "orchestration/commands/run_lifecycle.h"
#include "orchestration/store/accounting.h"
#include "orchestration/store/completion.h"
#include "orchestration/store/runs.h"
#include "shell/command.h"
#include "storage/database.h"
#include "worktree/worktree_roots.h"

namespace ravel::commands::orchestration {

namespace orch = ravel::orchestration;
using orch::OrchestrationRunStatus;
using orch::OrchestrationStepStatus;

namespace {

// Statuses in which an attempt is unfinished and recovery has to resolve it. A status not named
// here counts as inactive and is passed over, so a new in-progress status must be added.
bool is_active(OrchestrationStepStatus s) {
    return s == OrchestrationStepStatus::Running || s == OrchestrationStepStatus::Verifying ||
           s == OrchestrationStepStatus::WaitingApproval || s == OrchestrationStepStatus::Merging;
}

// Checks shape and type before converting, so a plan that is no object or lacks the key gives
// false. The accounting step applies the same test on its own; the two must agree, or recovery
// would accept a run whose accounting is then skipped.
bool plan_is_v2(Json const& plan) {
    return plan.is_object() && plan.contains("schemaVersion") && plan["schemaVersion"].is_number_unsigned() &&
           plan["schemaVersion"].get<std::uint64_t>() == 2;
}

// The caller must hold the run's fence exclusively. Events are emitted here; the resolved attempts
// are handed out when a pointer is given and dropped otherwise.
std::expected<void, std::string> reconcile_proofs(Shell& shell, AppState& state, std::string const& run_id,
                                                  std::vector<orch::OrchestrationStepAttempt>* resolved = nullptr) {
    auto reconciled = orch::reconcile_v2_execution_proofs(*state.db, run_id);
    if (!reconciled) return std::unexpected(reconciled.error().message());
    emit_events(shell, reconciled->second);
    if (resolved) *resolved = std::move(reconciled->first);
    return {};
}

}  // namespace

// Takes no claim, so it can run while a termination or recovery has the fence free to stop
// processes. Both of those read the run again after retaking the fence, which is why such a change
// in between does not mislead them.
std::expected<std::vector<orch::OrchestrationStepAttempt>, std::string> orchestration_reconcile_execution_proofs(
    Shell& shell, AppState& state, std::string const& run_id) {
    auto fence = state.orchestration_effect_lifecycle_fence(run_id);
    if (!fence) return std::unexpected(fence.error());
    FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
    std::vector<orch::OrchestrationStepAttempt> resolved;
    if (auto done = reconcile_proofs(shell, state, run_id, &resolved); !done) return std::unexpected(done.error());
    return resolved;
}

std::expected<orch::OrchestrationRunDetail, std::string> orchestration_recover_stale_attempts(Shell& shell,
                                                                                             AppState& state,
                                                                                             std::string const& run_id) {
    auto claim = claim_orchestration_run_lifecycle(state, run_id);
    if (!claim) return std::unexpected(claim.error());
    std::string const id = claim->run_id();
    auto fence = state.orchestration_effect_lifecycle_fence(id);
    if (!fence) return std::unexpected(fence.error());
    {
        FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
        auto detail = orch::get_orchestration_run(*state.db, id);
        if (!detail) return std::unexpected(detail.error().message());
        // Tested before the terminal check, so a run of another version gets this error even if it
        // has already ended.
        if (!plan_is_v2(detail->run.plan))
            return std::unexpected(std::string("Backend stale-attempt recovery requires a frozen V2 run"));
        // An ended run is returned as it is, with no cleanup and no event.
        if (orch::is_terminal(detail->run.status)) return std::move(*detail);
        if (detail->run.status != OrchestrationRunStatus::Recovering) {
            orch::TransitionOrchestrationRunInput recovering;
            recovering.run_id = id;
            recovering.status = OrchestrationRunStatus::Recovering;
            auto moved = transition_run_inner(*state.db, std::move(recovering));
            if (!moved) return std::unexpected(moved.error());
            emit_events(shell, moved->events);
        }
        // Applies proofs already stored before the processes are stopped, so attempts that had in
        // fact finished are resolved by their own result.
        if (auto done = reconcile_proofs(shell, state, id); !done) return std::unexpected(done.error());
    }  // the fence is free while the owned processes stop

    OrchestrationRunEffects& effects = run_effects(shell);
    if (auto cleaned = cleanup_owned_run_processes(effects, state, id); !cleaned)
        return std::unexpected(
            fmt::format("Run {} remains durably recovering because owned process cleanup failed: {}", id, cleaned.error()));

    FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
    // Second pass, for proofs that arrived while the fence was free. It must come before the loop
    // below, which would otherwise try to fail attempts that do have a result.
    if (auto done = reconcile_proofs(shell, state, id); !done) return std::unexpected(done.error());
    {
        // The narrower scope gives the cross-process guard back once the markers are settled,
        // while the run's own fence stays held to the end.
        auto guard = worktree::acquire_worktree_lifecycle_guard(state);
        if (!guard)
            return std::unexpected(fmt::format(
                "Run {} remains durably recovering because the cross-process lifecycle fence could not be acquired: {}",
                id, guard.error()));
        auto settled = settle_recovered_managed_sessions(effects, state, id, *guard);
        if (!settled)
            return std::unexpected(fmt::format(
                "Run {} remains durably recovering because managed session settlement failed: {}", id, settled.error()));
        emit_events(shell, *settled);
    }
    auto detail = orch::get_orchestration_run(*state.db, id);
    if (!detail) return std::unexpected(detail.error().message());
    // Keeps the highest attempt of each node, whatever order the steps arrive in: for attempts 1,
    // 3, 2 the first is inserted, 3 replaces it and 2 is ignored. The map also sorts by node id,
    // which gives the error text below a stable order.
    std::map<std::string, orch::OrchestrationStepAttempt> latest;
    for (auto const& step : detail->steps) {
        auto [it, inserted] = latest.try_emplace(step.node_id, step);
        if (!inserted && step.attempt > it->second.attempt) it->second = step;
    }
    std::vector<std::string> unavailable;
    for (auto const& [node, step] : latest) {
        if (!is_active(step.status)) continue;
        // Asks the store to end the attempt as Failed. One missing proof does not stop the loop,
        // so the remaining nodes still get resolved.
        auto resolved = orch::resolve_v2_step_terminal_request_inner(*state.db, id, node, step.attempt,
                                                                     OrchestrationStepStatus::Failed, true, true);
        if (resolved) {
            emit_events(shell, resolved->events);
            continue;
        }
        std::string const text = resolved.error().message();
        // The message text is the sole way this case is recognised. If the store's wording
        // changed, a missing proof would abort recovery at the first such node instead of being
        // collected.
        if (text.find("V2 terminal proof unavailable") == std::string::npos) return std::unexpected(text);
        unavailable.push_back(fmt::format("{} attempt {}", node, step.attempt));
    }
    // Runs before the unavailable attempts are reported, so that the steps which could be resolved
    // have their accounting reconciled even when the call ends in an error.
    if (auto reconciled = reconcile_terminal_accounting_after_cleanup(state, shell, id); !reconciled)
        return std::unexpected(reconciled.error());
    if (!unavailable.empty())
        return std::unexpected(fmt::format(
            "Run {} remains recovering: native terminal usage is unavailable for {}. Automatic retry is unsafe.", id,
            fmt::join(unavailable, ", ")));
    // Read again because the loop and the accounting may have changed steps since the earlier
    // copy.
    auto final_detail = orch::get_orchestration_run(*state.db, id);
    if (!final_detail) return std::unexpected(final_detail.error().message());
    return std::move(*final_detail);
}

// Both commands take just a run id. Recovery answers with the whole run detail, while the proof
// command answers with the attempts it resolved.
void register_stale_recovery_commands(CommandRegistry& r) {
    add_command(r, "orchestration_recover_stale_attempts", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("runId")),
                [](Shell& shell, AppState& state, std::string const& run_id) {
                    return orchestration_recover_stale_attempts(shell, state, run_id);
                });
    add_command(r, "orchestration_reconcile_execution_proofs", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<std::string>("runId")),
                [](Shell& shell, AppState& state, std::string const& run_id) {
                    return orchestration_reconcile_execution_proofs(shell, state, run_id);
                });
}

}  // namespace ravel::commands::orchestration
