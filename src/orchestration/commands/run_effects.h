// What the orchestration run commands ask of the managed agent sessions and
// the command and review gates a run owns: stopping them, settling their
// runtime state, binding an attempt to its live session and handing a
// finished turn over. The application registers its implementation as a
// managed state at set-up; without one the commands use the plain default
// below, which proves through the rules
// but stops nothing: a run whose gate is still reserved or whose session
// process is still alive then stays unended.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "orchestration/managed_session_spawn.h"
#include "orchestration/records.h"

namespace ravel {

class AppState;
class Shell;
struct OrchestrationMergeRequest;
namespace sqlite {
class Connection;
}

namespace orchestration {
struct OrchestrationReservedReviewExecution;
struct OrchestrationNativeApprovalSubject;
struct OrchestrationNativeMergeSnapshot;
struct OrchestrationNativeApprovalConfirmation;
}

namespace commands::orchestration {

/// What staging a live session's terminal left to do.
struct ManagedAgentTerminalStage {
    std::string session_id;
    OrchestrationAgentSessionOwner owner;
    /// Set when provider usage after dispatch was never attested.
    std::optional<std::string> unattested_usage_reason;
};

/// The services of managed sessions and gates the run commands call.
class OrchestrationRunEffects {
public:
    virtual ~OrchestrationRunEffects() = default;

    /// Stops every executing command gate of the run and settles it.
    virtual std::expected<void, std::string> cancel_command_gates_for_run(AppState& state, std::string const& run_id);
    /// Stops every live managed agent session of the run and settles it.
    virtual std::expected<void, std::string> cancel_agent_sessions_for_run(AppState& state, std::string const& run_id);
    /// No provider process of the session is alive ("provider process
    /// absence is not proven: {}" otherwise).
    virtual std::expected<void, std::string> prove_session_process_absent(std::string const& session_id);
    /// Marks a settled session settled in the registry and clears its runtime.
    virtual void release_live_session(AppState& state, std::string const& session_id);
    /// Releases an unmaterialized session's reservation; whether it was released.
    virtual std::expected<bool, std::string> release_agent_session_reservation(
        AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner,
        std::string const& purpose);
    /// Removes the snapshot checkout of an interrupted private review.
    virtual std::expected<void, std::string> cleanup_recovered_review_snapshot(
        AppState& state, ravel::orchestration::OrchestrationReservedReviewExecution const& review);
    /// Drops a review gate's event subscription of the session.
    virtual void release_review_gate_subscription(AppState& state, std::string const& session_id);

    /// The session is live and configured for exactly this owner.
    virtual std::expected<void, std::string> validate_configured_owner(AppState& state, std::string const& session_id,
                                                                       OrchestrationAgentSessionOwner const& owner);
    /// The owner's attempt is its step's latest and its frozen node runs
    /// agent turns (the frozen runtime loads for that purpose).
    virtual std::expected<void, std::string> validate_frozen_agent_turn_runtime(
        AppState& state, OrchestrationAgentSessionOwner const& owner);
    /// The step's latest attempt when it is the owner's.
    virtual std::expected<ravel::orchestration::OrchestrationStepAttempt, std::string>
    validate_latest_agent_session_owner(AppState& state, OrchestrationAgentSessionOwner const& owner);
    /// Takes the teardown lock of the owner's live session (waiting for it);
    /// the lock is held while the answer lives.
    virtual std::expected<std::shared_ptr<void>, std::string> hold_live_owner_teardown(
        AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner);
    /// The session is the owner's live agent-turn session.
    virtual std::expected<void, std::string> validate_live_owner(AppState& state, std::string const& session_id,
                                                                 OrchestrationAgentSessionOwner const& owner);
    /// Stages the live session's terminal as a durable attestation.
    virtual std::expected<ManagedAgentTerminalStage, std::string> stage_managed_agent_terminal_for_handoff(
        AppState& state, std::string const& session_id);
    /// Durably terminalizes what the stage demands; the appended events. The
    /// caller holds the run's effect fence.
    virtual std::expected<std::vector<ravel::orchestration::OrchestrationEvent>, std::string>
    terminalize_managed_agent_terminal_stage(AppState& state, ManagedAgentTerminalStage const& stage);

    /// The frozen writer's merge requirements inside the merge fence's open
    /// transaction: its write scope (none for a broad writer or a legacy
    /// plan), or the refusal.
    virtual Result<std::optional<std::vector<std::string>>> merge_requirements(sqlite::Connection& conn,
                                                                                OrchestrationMergeRequest const& request);

    /// The dialog texts of a pending bound approval and, for a merge, its
    /// live frontier; refuses what may not be confirmed.
    virtual Result<ravel::orchestration::OrchestrationNativeApprovalConfirmation> build_native_approval_confirmation(
        ravel::orchestration::OrchestrationNativeApprovalSubject const& subject,
        std::optional<ravel::orchestration::OrchestrationNativeMergeSnapshot> const& snapshot);
};

/// The registered effects of the shell, or the default.
OrchestrationRunEffects& run_effects(Shell& shell);

}  // namespace commands::orchestration
}  // namespace ravel
