// Budget terminalization of version-2 runs: the run is moved to recovering
// with a durable proof of the exhausted limit, everything it owns is stopped,
// and only then is it failed. The watchdog finds runs whose duration budget
// ran out (and runs whose earlier teardown failed) every 250 ms.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "orchestration/inputs.h"
#include "orchestration/records.h"

namespace ravel {

class AppState;
class Shell;
class TaskPool;

namespace commands::orchestration {

/// The period of the watchdog's passes.
inline constexpr std::chrono::milliseconds kBudgetWatchdogPeriod{250};

/// Terminalizes the run for its exhausted budget; the run's detail.
std::expected<ravel::orchestration::OrchestrationRunDetail, std::string> terminalize_budget_after_owned_cleanup(
    Shell& shell, AppState& state, ravel::orchestration::TerminalizeV2BudgetInput const& input);

/// What the watchdog last logged per run: a failure that repeats pass after
/// pass is logged once, again only when its text changes.
class WatchdogFailureLog {
public:
    /// Whether this failure of the run is news; records it.
    bool note(std::string const& run_id, std::string const& text);
    /// The run succeeded or left the scan: forget it.
    void forget(std::string const& run_id);
    /// Keeps only the runs of this pass.
    void retain(std::vector<std::string> const& run_ids);

private:
    std::map<std::string, std::string> last_;
};

/// One pass: terminalizes every run whose duration budget ran out; how many.
/// With a log, repeated failures of a run are logged once.
std::expected<std::size_t, std::string> orchestration_budget_watchdog_tick(Shell& shell,
                                                                           WatchdogFailureLog* log = nullptr);

/// The next due point of a grid that starts at start and steps by period,
/// strictly after now: ticks missed while a pass ran are dropped.
std::chrono::steady_clock::time_point next_watchdog_tick(std::chrono::steady_clock::time_point start,
                                                         std::chrono::steady_clock::time_point now,
                                                         std::chrono::milliseconds period);

/// The running watchdog (a managed state); stop() ends its loop.
class OrchestrationBudgetWatchdog {
public:
    explicit OrchestrationBudgetWatchdog(std::stop_source stop) : stop_(std::move(stop)) {}
    void stop() { stop_.request_stop(); }

private:
    std::stop_source stop_;
};

/// Starts the watchdog as one long-lived pool task; its first pass runs at once.
std::shared_ptr<OrchestrationBudgetWatchdog> spawn_orchestration_budget_watchdog(Shell& shell, TaskPool& pool);

}  // namespace commands::orchestration
}  // namespace ravel
