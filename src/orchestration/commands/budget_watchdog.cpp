/*
 * Ends runs that have used up their budget, in two steps: the run is first held as recovering
 * while its processes are stopped, and only then marked failed. The command and the background
 * loop share this teardown; the loop feeds it the runs whose duration budget has expired. A failed
 * cleanup leaves the run recovering, and the loop logs a run's failure again only when its text
 * changes.
 */
#include "orchestration/commands/budget_watchdog.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "app_state/app_state.h"
#include "core/text.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/commands/run_effects.h"
#include "orchestration/commands/run_lifecycle.h"
#include "orchestration/store/budgets.h"
#include "orchestration/store/runs.h"
#include "runtime/task_pool.h"
#include "runtime/timer_service.h"
#include "shell/command.h"
#include "storage/database.h"

namespace ravel::commands::orchestration {

namespace orch = ravel::orchestration;
using orch::OrchestrationRunStatus;

std::expected<orch::OrchestrationRunDetail, std::string> terminalize_budget_after_owned_cleanup(
    Shell& shell, AppState& state, orch::TerminalizeV2BudgetInput const& input) {
    // The claim, the fence and the cleanup are keyed by the trimmed id, so "r1" with and without
    // spaces around it compete for the same claim.
    std::string const id(trim(input.run_id));
    // Held until the function returns, including the stretch where the fence is free, so no other
    // holder of the claim can act on the run between the two steps.
    auto claim = claim_orchestration_run_lifecycle(state, id);
    if (!claim) return std::unexpected(claim.error());
    auto fence = state.orchestration_effect_lifecycle_fence(id);
    if (!fence) return std::unexpected(fence.error());

    std::optional<std::string> diagnostic;
    {
        FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
        auto prepared = orch::prepare_v2_budget_exhaustion(*state.db, input);
        if (!prepared) return std::unexpected(prepared.error().message());
        emit_events(shell, prepared->second);
        OrchestrationRunStatus const status = prepared->first.run.status;
        // The run is already failed, so there is nothing left to stop and its detail is the
        // answer.
        if (status == OrchestrationRunStatus::Failed) return std::move(prepared->first);
        // In any other state the run does not hold the recovering lease, so its processes are left
        // alone.
        if (status != OrchestrationRunStatus::Recovering)
            return std::unexpected(fmt::format("Budget teardown for run {} did not retain the recovering lease", id));
        // Copied out because prepared ends with this block; it becomes the failed run's error,
        // which keeps the budget reason.
        diagnostic = prepared->first.run.error_message;
    }  // the fence is free while the owned processes stop

    // Must come before the failed status: a failed run could give up its project lease while its
    // processes still work in the project.
    if (auto cleaned = cleanup_owned_run_processes(run_effects(shell), state, id); !cleaned)
        return std::unexpected(fmt::format(
            "Run {} remains recovering and retains its project lease because budget cleanup failed: {}", id,
            cleaned.error()));

    FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
    orch::TransitionOrchestrationRunInput failed;
    failed.run_id = id;
    failed.status = OrchestrationRunStatus::Failed;
    failed.error = diagnostic;
    auto moved = transition_run_inner(*state.db, std::move(failed));
    if (!moved) return std::unexpected(moved.error());
    emit_events(shell, moved->events);
    // The failed status is already stored here, so an error reports only the accounting and undoes
    // nothing.
    if (auto reconciled = reconcile_terminal_accounting_after_cleanup(state, shell, id); !reconciled)
        return std::unexpected(fmt::format(
            "Run {} is durably failed by its budget, but native terminal accounting reconciliation failed: {}", id,
            reconciled.error()));
    // Read again so that the result shows both the transition and the reconciled accounting.
    auto detail = orch::get_orchestration_run(*state.db, id);
    if (!detail) return std::unexpected(detail.error().message());
    return std::move(*detail);
}

// True when the text is new for this run. The same error on three ticks is logged once; errors A,
// B, A are logged three times.
bool WatchdogFailureLog::note(std::string const& run_id, std::string const& text) {
    auto [it, inserted] = last_.try_emplace(run_id, text);
    if (inserted) return true;
    if (it->second == text) return false;
    it->second = text;
    return true;
}

void WatchdogFailureLog::forget(std::string const& run_id) { last_.erase(run_id); }

void WatchdogFailureLog::retain(std::vector<std::string> const& run_ids) {
    std::erase_if(last_, [&](auto const& entry) {
        return std::find(run_ids.begin(), run_ids.end(), entry.first) == run_ids.end();
    });
}

// One run's failure does not end the pass; only missing state or a failed scan does. Without a
// log, repeated failures are all written out.
std::expected<std::size_t, std::string> orchestration_budget_watchdog_tick(Shell& shell, WatchdogFailureLog* log) {
    auto state = shell.state<AppState>();
    if (!state || !state->db) return std::unexpected(std::string("application state is unavailable"));
    auto expired = orch::expired_v2_duration_budget_inputs(*state->db);
    if (!expired) return std::unexpected(expired.error().message());
    std::size_t terminalized = 0;
    std::vector<std::string> seen;
    for (auto const& input : *expired) {
        // Noted before the outcome is known, so a run that fails or is skipped keeps its entry
        // when the log is trimmed below.
        seen.push_back(input.run_id);
        auto done = terminalize_budget_after_owned_cleanup(shell, *state, input);
        if (done) {
            ++terminalized;
            if (log) log->forget(input.run_id);
            continue;
        }
        // Another caller holds the claim, so this is neither counted nor logged. It is recognised
        // by its text, which must stay in step with the claim's error.
        if (done.error().find("lifecycle transition is already in progress") != std::string::npos) continue;
        if (!log || log->note(input.run_id, done.error()))
            spdlog::error("[orchestration watchdog] failed to terminalize expired run {}: {}", input.run_id,
                          done.error());
    }
    if (log) log->retain(seen);
    return terminalized;
}

// Ticks stay on a grid counted from start, and missed ones are skipped. With a 1000 ms period and
// 2500 ms elapsed, 2 + 1 periods give 3000; at exactly 2000 it is also 3000, always later than
// now. The period must not be zero.
std::chrono::steady_clock::time_point next_watchdog_tick(std::chrono::steady_clock::time_point start,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::chrono::milliseconds period) {
    if (now < start) return start;
    auto const elapsed = now - start;
    auto const periods = elapsed / period + 1;
    return start + periods * period;
}

std::shared_ptr<OrchestrationBudgetWatchdog> spawn_orchestration_budget_watchdog(Shell& shell, TaskPool& pool) {
    std::stop_source source;
    auto watchdog = std::make_shared<OrchestrationBudgetWatchdog>(source);
    // The task holds the shell by reference, so the shell must outlive it. The failure log belongs
    // to this one task and needs no lock.
    pool.spawn([&shell, stop = source.get_token()] {
        auto const start = std::chrono::steady_clock::now();
        WatchdogFailureLog log;
        std::string last_scan_error;
        while (!stop.stop_requested()) {
            auto pass = orchestration_budget_watchdog_tick(shell, &log);
            if (!pass && pass.error() != last_scan_error)
                spdlog::error("[orchestration watchdog] duration scan failed: {}", pass.error());
            // Cleared by a good pass, so the same scan error is logged again if it returns later.
            last_scan_error = pass ? std::string() : pass.error();
            auto const now = std::chrono::steady_clock::now();
            if (!interruptible_sleep(stop, next_watchdog_tick(start, now, kBudgetWatchdogPeriod) - now)) break;
        }
    });
    return watchdog;
}

void register_budget_commands(CommandRegistry& r) {
    // Uses the watchdog's own teardown, so a call that meets a tick on the same run is settled by
    // the claim.
    add_command(r, "orchestration_terminalize_budget", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<orch::TerminalizeV2BudgetInput>("input")),
                [](Shell& shell, AppState& state, orch::TerminalizeV2BudgetInput const& input) {
                    return terminalize_budget_after_owned_cleanup(shell, state, input);
                });
    register_stale_recovery_commands(r);
}

}  // namespace ravel::commands::orchestration
