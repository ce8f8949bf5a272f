// The application's run effects: the managed-session registry and the
// command and review gates of this process stop and settle what a run owns.
#pragma once

#include "orchestration/commands/run_effects.h"

namespace ravel {

// Held only by reference in this header, so the forward declaration is enough.
class TaskPool;

namespace commands::orchestration {

/// Registered at set-up; stops gates and sessions through their owners.
class ApplicationRunEffects final : public OrchestrationRunEffects {
public:
    // Keeps references to both arguments and owns neither, so the shell and the pool must outlive
    // this object.
    ApplicationRunEffects(Shell& shell, TaskPool& pool) : shell_(shell), pool_(pool) {}

    std::expected<void, std::string> cancel_command_gates_for_run(AppState& state, std::string const& run_id) override;
    // Also passes on the shell's private review context source, looked up at each call.
    std::expected<void, std::string> cancel_agent_sessions_for_run(AppState& state, std::string const& run_id) override;
    // Returns nothing, so a missing registry is not reported to the caller.
    void release_live_session(AppState& state, std::string const& session_id) override;
    std::expected<void, std::string> cleanup_recovered_review_snapshot(
        AppState& state, ravel::orchestration::OrchestrationReservedReviewExecution const& review) override;
    void release_review_gate_subscription(AppState& state, std::string const& session_id) override;
    // Stricter than validate_live_owner: the session must also have its frozen policy configured.
    std::expected<void, std::string> validate_configured_owner(AppState& state, std::string const& session_id,
                                                               OrchestrationAgentSessionOwner const& owner) override;
    std::expected<void, std::string> validate_frozen_agent_turn_runtime(
        AppState& state, OrchestrationAgentSessionOwner const& owner) override;
    std::expected<ravel::orchestration::OrchestrationStepAttempt, std::string> validate_latest_agent_session_owner(
        AppState& state, OrchestrationAgentSessionOwner const& owner) override;
    // The returned pointer is the lock itself: keep it for as long as the session's teardown must
    // be held off, and drop it to let go.
    std::expected<std::shared_ptr<void>, std::string> hold_live_owner_teardown(
        AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner) override;
    std::expected<void, std::string> validate_live_owner(AppState& state, std::string const& session_id,
                                                         OrchestrationAgentSessionOwner const& owner) override;
    // The owner and the reason in the result are filled only for an unattested end.
    std::expected<ManagedAgentTerminalStage, std::string> stage_managed_agent_terminal_for_handoff(
        AppState& state, std::string const& session_id) override;

private:
    // Used to look up managed states at call time, so a state registered after construction is
    // still found.
    Shell& shell_;
    TaskPool& pool_;
};

}  // namespace commands::orchestration
}  // namespace ravel
