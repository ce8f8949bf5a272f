// The lifecycle of an orchestration run: the per-run claim that admits one
// lifecycle change at a time, the write section (claim, then the run's effect
// fence held exclusively), the status transitions, and the owned cleanup that
// stops, proves gone and settles everything a run owns before it may end.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "orchestration/inputs.h"
#include "orchestration/records.h"
#include "runtime/fair_rw_lock.h"

namespace ravel {

class AppState;
class Database;
class Shell;

namespace worktree {
struct WorktreeLifecycleGuard;
}

namespace commands::orchestration {

class OrchestrationRunEffects;

/// Ownership of one run's lifecycle; released (the id removed from the
/// registry) when destroyed.
class OrchestrationRunLifecycleClaim {
public:
    OrchestrationRunLifecycleClaim(OrchestrationRunLifecycleClaim&& other) noexcept;
    OrchestrationRunLifecycleClaim& operator=(OrchestrationRunLifecycleClaim&&) = delete;
    OrchestrationRunLifecycleClaim(OrchestrationRunLifecycleClaim const&) = delete;
    ~OrchestrationRunLifecycleClaim();
    std::string const& run_id() const { return run_id_; }

private:
    friend std::expected<OrchestrationRunLifecycleClaim, std::string> claim_orchestration_run_lifecycle(
        AppState& state, std::string_view run_id);
    OrchestrationRunLifecycleClaim(AppState& state, std::string run_id) : state_(&state), run_id_(std::move(run_id)) {}
    AppState* state_;
    std::string run_id_;
};

/// Claims the run's lifecycle at once or refuses: "runId must not be empty",
/// "An orchestration lifecycle transition is already in progress for run {}".
std::expected<OrchestrationRunLifecycleClaim, std::string> claim_orchestration_run_lifecycle(AppState& state,
                                                                                             std::string_view run_id);

/// The claim and the run's effect fence held exclusively. Members release in
/// reverse order: the exclusive hold, the fence handle, the claim.
struct RunWriteSection {
    OrchestrationRunLifecycleClaim claim;
    std::shared_ptr<FairRwLock> fence;
    FairRwLock::WriteGuard hold;
};

/// Takes the claim, then waits for the fence's exclusive side.
std::expected<RunWriteSection, std::string> enter_run_write_section(AppState& state, std::string_view run_id);

/// The run store's status transition with the events it appended.
struct RunTransitionOutcome {
    ravel::orchestration::OrchestrationRun run;
    std::vector<ravel::orchestration::OrchestrationEvent> events;
};
std::expected<RunTransitionOutcome, std::string> transition_run_inner(
    Database& db, ravel::orchestration::TransitionOrchestrationRunInput input);

/// A non-terminal move in the write section; a terminal target goes through
/// the owned cleanup.
std::expected<ravel::orchestration::OrchestrationRun, std::string> orchestration_transition_run(
    Shell& shell, AppState& state, ravel::orchestration::TransitionOrchestrationRunInput input);
/// Moves the run to "paused" in the write section.
std::expected<ravel::orchestration::OrchestrationRun, std::string> orchestration_pause_run(Shell& shell,
                                                                                           AppState& state,
                                                                                           std::string const& run_id);

/// Ends a run in a terminal status only after everything it owned is gone
/// and settled; otherwise the run stays "recovering" and keeps its lease.
std::expected<ravel::orchestration::OrchestrationRun, std::string> terminalize_run_after_owned_cleanup(
    Shell& shell, AppState& state, ravel::orchestration::TransitionOrchestrationRunInput input);

/// Stops the run's command gates and managed agent sessions (both always
/// run); "command gates: {}" and "agent sessions: {}" joined by "; ".
std::expected<void, std::string> cleanup_owned_run_processes(OrchestrationRunEffects& effects, AppState& state,
                                                             std::string const& run_id);

/// Settles the run's still-active managed-session markers, each after its
/// process-absence proof; the events to emit. The caller holds the guard.
std::expected<std::vector<ravel::orchestration::OrchestrationEvent>, std::string> settle_recovered_managed_sessions(
    OrchestrationRunEffects& effects, AppState& state, std::string const& run_id,
    worktree::WorktreeLifecycleGuard const& held);

/// Finalises a version-2 run's terminal step accounting and emits its events.
std::expected<std::vector<ravel::orchestration::OrchestrationStepAttempt>, std::string>
reconcile_terminal_accounting_after_cleanup(AppState& state, Shell& shell, std::string const& run_id);

/// One of "agent_turn", "workspace_materialization", "private_review".
std::expected<std::string, std::string> durable_managed_session_purpose(std::string const& purpose);

}  // namespace commands::orchestration
}  // namespace ravel
