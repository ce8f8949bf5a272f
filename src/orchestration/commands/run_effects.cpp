/*
 * Supplies the behaviour the run commands get when no implementation of the effects is registered.
 * Methods that can answer from the database, the process proof or the rules do so; those that need
 * a live session registry refuse with one shared message, and a few have nothing to do and return
 * at once. Callers obtain the object through run_effects, which prefers a registered
 * implementation. The methods keep no state between calls, and events they produce are returned
 * for the caller to emit.
 */
#include "orchestration/commands/run_effects.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_state/app_state.h"
#include "orchestration/commands/managed_session_absence.h"
#include "orchestration/commands/run_lifecycle.h"
#include "orchestration/rules/native_confirmation.h"
#include "orchestration/store/command_executions.h"
#include "orchestration/store/managed_sessions.h"
#include "orchestration/store/merge_requirements.h"
#include "orchestration/store/runs.h"
#include "orchestration/store/unattested_usage.h"
#include "platform/shell.h"
#include "storage/database.h"

namespace ravel::commands::orchestration {

namespace orch = ravel::orchestration;

namespace {

// The constant is copied into a std::string because that is the error type of the methods here.
// Returning std::unexpected instead of a full expected lets methods with different value types
// share this one refusal.
std::unexpected<std::string> registry_unavailable() {
    return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
}

}  // namespace

// Without a registered implementation nothing is stopped here. That stays
// safe: a gate still executing holds its durable reservation, which refuses
// the cleanup here and the durable-zero proof later; a managed session still
// alive fails its process-absence proof during settlement.
std::expected<void, std::string> OrchestrationRunEffects::cancel_command_gates_for_run(AppState& state,
                                                                                      std::string const& run_id) {
    // The store lists the reservations of all runs, so they are filtered by run below. With e1 and
    // e3 reserved for run A and e2 for run B, a call for A fails and names "e1; e3", while a call
    // for a run with none succeeds.
    auto reserved = orch::list_reserved_orchestration_command_executions(*state.db);
    if (!reserved) return std::unexpected(reserved.error().message());
    std::vector<std::string> executing;
    for (auto const& execution : *reserved)
        if (execution.run_id == run_id) executing.push_back(execution.execution_id);
    if (executing.empty()) return {};
    return std::unexpected(fmt::format("One or more command gates failed to settle: {}",
                                       fmt::join(executing, "; ")));
}

// Success here says only that there was nothing to report, not that the run's sessions have ended;
// a caller needs prove_session_process_absent for that.
std::expected<void, std::string> OrchestrationRunEffects::cancel_agent_sessions_for_run(AppState&, std::string const&) {
    return {};
}

// Asks for the proof by session id alone, without a registry, so a session whose process is gone
// can still be settled under this default.
std::expected<void, std::string> OrchestrationRunEffects::prove_session_process_absent(std::string const& session_id) {
    return live_managed_session_process_absence_proof(session_id);
}

void OrchestrationRunEffects::release_live_session(AppState&, std::string const&) {}

std::expected<bool, std::string> OrchestrationRunEffects::release_agent_session_reservation(
    AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner,
    std::string const& purpose) {
    // The reservation is addressed by session, run, step, attempt and purpose together, not by
    // session id alone.
    auto released = orch::release_unmaterialized_orchestration_managed_session_exact(
        *state.db, session_id, owner.run_id, owner.step_id, owner.attempt, purpose);
    if (!released) return std::unexpected(released.error().message());
    // False is an ordinary answer meaning nothing was released, while an error means the store
    // call failed. Callers must test the value as well as the presence of a result.
    return *released;
}

std::expected<void, std::string> OrchestrationRunEffects::cleanup_recovered_review_snapshot(
    AppState&, orch::OrchestrationReservedReviewExecution const&) {
    // Nothing is removed here, so it has to fail: a success would let the caller treat the
    // snapshot checkout as gone.
    return std::unexpected(std::string("Review snapshot cleanup task failed: review snapshot cleanup is unavailable"));
}

void OrchestrationRunEffects::release_review_gate_subscription(AppState&, std::string const&) {}

std::expected<void, std::string> OrchestrationRunEffects::validate_configured_owner(AppState&, std::string const&,
                                                                                   OrchestrationAgentSessionOwner const&) {
    // Refusing is the closed answer: without a registry there is no live session to compare with
    // the owner, and passing would vouch for a binding nobody checked.
    return registry_unavailable();
}

std::expected<void, std::string> OrchestrationRunEffects::validate_frozen_agent_turn_runtime(
    AppState&, OrchestrationAgentSessionOwner const&) {
    return registry_unavailable();
}

std::expected<orch::OrchestrationStepAttempt, std::string> OrchestrationRunEffects::validate_latest_agent_session_owner(
    AppState& state, OrchestrationAgentSessionOwner const& owner) {
    auto detail = orch::get_orchestration_run(*state.db, owner.run_id);
    if (!detail) return std::unexpected(detail.error().message());
    // Points into detail, which stays alive until the return copies the attempt out.
    orch::OrchestrationStepAttempt const* latest = nullptr;
    // A step can appear once per attempt, so the highest attempt number is picked whatever order
    // the rows come in.
    for (auto const& step : detail->steps)
        if (step.node_id == owner.step_id && (!latest || step.attempt > latest->attempt)) latest = &step;
    if (!latest)
        return std::unexpected(
            fmt::format("Orchestration step {} does not exist in run {}", owner.step_id, owner.run_id));
    // The match must be exact. With attempts 1, 2 and 3 stored, an owner at attempt 2 is refused
    // with 3 named as the latest, and an owner at attempt 4 is refused with the same wording.
    if (latest->attempt != owner.attempt)
        return std::unexpected(fmt::format("Orchestration session attempt {} is stale for step {}; latest attempt is {}",
                                           owner.attempt, owner.step_id, latest->attempt));
    return *latest;
}

std::expected<std::shared_ptr<void>, std::string> OrchestrationRunEffects::hold_live_owner_teardown(
    AppState&, std::string const&, OrchestrationAgentSessionOwner const&) {
    // An error and not an empty pointer, so that a caller cannot go on as if it held the teardown
    // lock.
    return registry_unavailable();
}

std::expected<void, std::string> OrchestrationRunEffects::validate_live_owner(AppState&, std::string const&,
                                                                             OrchestrationAgentSessionOwner const&) {
    return registry_unavailable();
}

std::expected<ManagedAgentTerminalStage, std::string> OrchestrationRunEffects::stage_managed_agent_terminal_for_handoff(
    AppState&, std::string const&) {
    return registry_unavailable();
}

std::expected<std::vector<orch::OrchestrationEvent>, std::string>
OrchestrationRunEffects::terminalize_managed_agent_terminal_stage(AppState& state,
                                                                  ManagedAgentTerminalStage const& stage) {
    // A stage without a reason demands no write, so an empty event list is a success and callers
    // need not check the reason first.
    if (!stage.unattested_usage_reason) return std::vector<orch::OrchestrationEvent>{};
    // The owner recorded in the stage selects the attempt to terminalize. The events are handed
    // back unsent.
    auto events = orch::terminalize_v2_unattested_provider_usage(*state.db, stage.owner.run_id, stage.owner.step_id,
                                                                 stage.owner.attempt, *stage.unattested_usage_reason);
    if (!events)
        return std::unexpected(
            fmt::format("Failed to durably terminalize unattested managed usage: {}", events.error().message()));
    return std::move(*events);
}

Result<std::optional<std::vector<std::string>>> OrchestrationRunEffects::merge_requirements(
    sqlite::Connection& conn, OrchestrationMergeRequest const& request) {
    // The first call yields the function to use and the second runs it on the caller's connection,
    // which keeps its reads inside the transaction the merge fence has open.
    return orch::orchestration_merge_requirements()(conn, request);
}

Result<orch::OrchestrationNativeApprovalConfirmation> OrchestrationRunEffects::build_native_approval_confirmation(
    orch::OrchestrationNativeApprovalSubject const& subject,
    std::optional<orch::OrchestrationNativeMergeSnapshot> const& snapshot) {
    return orch::build_orchestration_native_approval_confirmation(subject, snapshot);
}

// The lookup is made on each call, so an implementation registered later is used from the next
// call on; a reference kept from before would still be the default. The static default is shared
// by every shell without a registration, which works only as long as the class has no fields.
OrchestrationRunEffects& run_effects(Shell& shell) {
    if (auto registered = shell.state<OrchestrationRunEffects>()) return *registered;
    static OrchestrationRunEffects plain;  // stateless
    return plain;
}

}  // namespace ravel::commands::orchestration
