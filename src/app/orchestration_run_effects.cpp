/*
 * Carries out, for a run, the work that belongs to this process's gates and managed sessions:
 * cancelling them, settling or checking live sessions, and staging an agent's end for a handoff.
 * The methods add little logic of their own; they find the owner of the work, call it, and narrow
 * its result to what the interface returns, passing error text on. Methods that need a live
 * session start from sessions::live_registry, which may give null: the owner checks then fail,
 * while release_live_session carries on with its remaining cleanup.
 */
#include "app/orchestration_run_effects.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "approval/private_review_context.h"
#include "orchestration/gates/command_gate_cancel.h"
#include "orchestration/gates/review_gate_events.h"
#include "orchestration/gates/review_snapshots.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/registry.h"
#include "orchestration/store/review_executions.h"
#include "platform/shell.h"

namespace ravel::commands::orchestration {

namespace orch = ravel::orchestration;
namespace sessions = ravel::orchestration_sessions;

namespace {

// Gives the live-owner checks one common text for a missing registry. The constant is copied into
// a string because the error must own its text.
std::unexpected<std::string> registry_unavailable() {
    return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
}

}  // namespace

std::expected<void, std::string> ApplicationRunEffects::cancel_command_gates_for_run(AppState& state,
                                                                                    std::string const& run_id) {
    // Whatever a success carries is dropped here, since the interface reports only success or an
    // error text.
    auto cancelled = orch::cancel_orchestration_command_gates_for_run(state, run_id);
    if (!cancelled) return std::unexpected(cancelled.error());
    return {};
}

std::expected<void, std::string> ApplicationRunEffects::cancel_agent_sessions_for_run(AppState& state,
                                                                                     std::string const& run_id) {
    // The shared pointer stays in scope so that the raw pointer handed on below remains valid for
    // the whole call; it is null when the shell manages no such source.
    auto reviews = shell_.state<PrivateReviewContextSource>();
    auto stopped = sessions::cancel_orchestration_agent_sessions_for_run(pool_, state, reviews.get(), run_id);
    if (!stopped) return std::unexpected(stopped.error());
    return {};
}

void ApplicationRunEffects::release_live_session(AppState& state, std::string const& session_id) {
    // The registry settles the session before its runtime state is cleared. Without a registry the
    // settling is skipped, but the clearing still runs.
    if (auto* registry = sessions::live_registry(state)) registry->settle(session_id);
    sessions::clear_managed_session_runtime_after_durable_close(state, session_id);
}

std::expected<void, std::string> ApplicationRunEffects::cleanup_recovered_review_snapshot(
    AppState& state, orch::OrchestrationReservedReviewExecution const& review) {
    // The cleanup step is passed in as a function; start-up recovery in the set-up routine hands
    // over the same one, so both paths remove a snapshot in the same way.
    return orch::cleanup_recovered_review_snapshot_with(state, review.run_id, review.session_id,
                                                        orch::cleanup_review_snapshot);
}

void ApplicationRunEffects::release_review_gate_subscription(AppState& state, std::string const& session_id) {
    // The state holds the sinks under a more general type. An empty pointer or another
    // implementation makes the cast null, and the release is then a no-op.
    if (auto gates = std::dynamic_pointer_cast<orch::ReviewGateEventRegistry>(state.review_gate_sinks))
        gates->release(session_id);
}

std::expected<void, std::string> ApplicationRunEffects::validate_configured_owner(
    AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner) {
    auto* registry = sessions::live_registry(state);
    if (!registry) return registry_unavailable();
    // Ownership is checked before configuration, so a caller with the wrong owner gets the
    // ownership error and learns nothing of the session's set-up.
    if (auto live = registry->validate_live_owner(session_id, owner); !live) return std::unexpected(live.error());
    // A session that is no longer current and one whose frozen policy is not yet configured give
    // the same error.
    auto current = registry->current(session_id);
    if (!current || !(*current)->frozen_policy_configured())
        return std::unexpected(fmt::format("Session {} has not completed its frozen provider configuration", session_id));
    return {};
}

std::expected<void, std::string> ApplicationRunEffects::validate_frozen_agent_turn_runtime(
    AppState& state, OrchestrationAgentSessionOwner const& owner) {
    // The runtime is loaded only to prove that it can be loaded for an agent turn; the loaded
    // value is discarded.
    auto runtime = load_frozen_agent_session_runtime_for_purpose(state, owner, OrchestrationManagedSessionPurpose::AgentTurn);
    if (!runtime) return std::unexpected(runtime.error());
    return {};
}

std::expected<orch::OrchestrationStepAttempt, std::string> ApplicationRunEffects::validate_latest_agent_session_owner(
    AppState& state, OrchestrationAgentSessionOwner const& owner) {
    // Needs no live registry at this level, unlike validate_live_owner, and hands back the step
    // attempt rather than a bare success.
    return sessions::validate_latest_agent_session_owner(state, owner);
}

std::expected<std::shared_ptr<void>, std::string> ApplicationRunEffects::hold_live_owner_teardown(
    AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner) {
    auto* registry = sessions::live_registry(state);
    if (!registry) return registry_unavailable();
    auto handle = registry->live_owner_teardown(session_id, owner);
    if (!handle) return std::unexpected(handle.error());
    // Member order matters: members are destroyed in reverse, so the guard goes first and the
    // handle that leads to its mutex is still alive at that moment.
    struct Hold {
        sessions::Handle handle;
        HandoffMutex::Guard guard;
    };
    // Built with an empty guard so that the handle already sits in its final place, and the
    // allocation is done, before the lock is taken.
    auto hold = std::make_shared<Hold>(*handle, HandoffMutex::Guard());
    hold->guard = hold->handle->lock().lock();
    // Callers see only an opaque pointer, yet it still destroys a real Hold: the lock is kept
    // until the last copy is dropped.
    return std::shared_ptr<void>(std::move(hold));
}

std::expected<void, std::string> ApplicationRunEffects::validate_live_owner(AppState& state,
                                                                           std::string const& session_id,
                                                                           OrchestrationAgentSessionOwner const& owner) {
    auto* registry = sessions::live_registry(state);
    if (!registry) return registry_unavailable();
    return registry->validate_live_owner(session_id, owner);
}

std::expected<ManagedAgentTerminalStage, std::string> ApplicationRunEffects::stage_managed_agent_terminal_for_handoff(
    AppState& state, std::string const& session_id) {
    auto staged = sessions::stage_managed_agent_terminal_for_handoff(state, session_id);
    if (!staged) return std::unexpected(staged.error());
    // Starts with an empty owner and no reason, which is what the caller gets when the staged end
    // has no unattested part.
    ManagedAgentTerminalStage stage{session_id, {}, std::nullopt};
    // For an unattested part with run "r1", step "s1" and attempt 2, the owner becomes {r1, s1, 2}
    // and the diagnostic becomes the reason. Both are set together.
    if (staged->unattested) {
        stage.owner = {staged->unattested->run_id, staged->unattested->step_id, staged->unattested->attempt};
        stage.unattested_usage_reason = staged->unattested->diagnostic;
    }
    return stage;
}

}  // namespace ravel::commands::orchestration
