/*
 * Ends orchestration-owned sessions by turning an agent turn into a durable terminal, then closing
 * the session and settling its generation. Staging reads the turn capture and either writes an
 * attestation or returns a reason why the usage cannot be attested, which terminalizing stores
 * under the run's exclusive fence. Closing may wait briefly for a late terminal, then stages,
 * terminalizes and updates the store before it clears memory and retires the generation. A spawn
 * that failed before publication skips staging and is settled once no session row or live state
 * remains. Private reviews are refused by the closing paths.
 */
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "agents/registry.h"
#include "approval/approval_server_state.h"
#include "core/time_format.h"
#include "orchestration/rules/retry.h"
#include "orchestration/sessions/frozen_runtime.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/store/attestations.h"
#include "orchestration/store/managed_sessions.h"
#include "orchestration/store/owner_reads.h"
#include "orchestration/store/runs.h"
#include "orchestration/store/unattested_usage.h"
#include "session/runtime_state.h"
#include "storage/orchestration_managed_marker.h"
#include "storage/session_store.h"

namespace ravel::orchestration_sessions {

namespace {

// Added to a steady clock reading, so a change of the wall clock neither stretches nor shortens
// the wait.
inline constexpr auto kTerminalFollowup = std::chrono::milliseconds(250);

// Shared by the three paths below that close or settle a session. They refuse a private review
// before changing anything, because settling its record here would bypass the review cleanup.
std::string private_review_refusal(std::string const& id) {
    return fmt::format("Session {} private review capability requires backend review cleanup", id);
}

// A value outside the three enumerators falls out of the switch and is stored as Failed, so an
// unknown outcome cannot count as a success.
orchestration::OrchestrationTerminalOutcome stored_outcome(ManagedTurnOutcome outcome) {
    switch (outcome) {
        case ManagedTurnOutcome::Succeeded: return orchestration::OrchestrationTerminalOutcome::Succeeded;
        case ManagedTurnOutcome::Failed: return orchestration::OrchestrationTerminalOutcome::Failed;
        case ManagedTurnOutcome::Cancelled: return orchestration::OrchestrationTerminalOutcome::Cancelled;
    }
    return orchestration::OrchestrationTerminalOutcome::Failed;
}

// Stages the terminal of the generation's turn: teardown or a noted failure
// settles a turn that has not ended, an attested terminal whose cost is
// acceptable is written durably, and what cannot be attested is returned for
// terminalization. A turn that has not ended stages nothing.
std::expected<ManagedAgentTerminalStage, std::string> stage_terminal_of(AppState& state, Handle const& handle) {
    ManagedAgentTerminalStage stage;
    // A session with another purpose has no agent turn to attest, so the stage goes back as it was
    // created.
    if (handle->purpose() != Purpose::AgentTurn) return stage;
    // Read once before the callback, so a cancellation that arrives later does not affect this
    // call.
    bool const cancelled = handle->cancelled();
    bool dispatched = false;
    // An existing terminal wins, then cancellation, then a noted failure. A dispatched turn that
    // has a first failure and is also cancelled thus ends as Cancelled, not Failed. A turn with a
    // failure that was neither dispatched nor cancelled stays open, and the function returns just
    // below.
    std::optional<ManagedTurnTerminal> const terminal =
        handle->with_capture([&](OrchestrationAgentTurnCapture& capture) {
            dispatched = capture.dispatched();
            if (!capture.terminal() && cancelled) {
                if (capture.dispatched())
                    capture.terminal_failure(ManagedTurnOutcome::Cancelled, kManagedTeardownCancellation);
                else
                    capture.finish_pre_dispatch_cancellation(kManagedTeardownCancellation);
            } else if (!capture.terminal() && capture.dispatched() && capture.first_failure()) {
                capture.terminal_failure(ManagedTurnOutcome::Failed, *capture.first_failure());
            }
            return capture.terminal();
        });
    if (!terminal) return stage;
    // Signalled after the capture callback has returned, and also when the terminal was already
    // there before this call.
    handle->notify_changed();
    Owner const& owner = handle->owner();
    // Sets staged to true although no attestation is written, so stage_and_terminalize reports
    // true for this case as well. The text is bounded before it becomes the diagnostic that is
    // stored later.
    auto unattested = [&](std::string const& reason) {
        stage.unattested = ManagedAgentTerminalStage::Unattested{
            owner.run_id, owner.step_id, owner.attempt, bounded_terminal_error(orchestration::unattested_provider_usage_error(reason))};
        stage.staged = true;
        return stage;
    };
    // A reason recorded with the terminal itself settles the matter, before the run or the cost is
    // looked at.
    if (terminal->unattested_usage) return unattested(*terminal->unattested_usage);
    if (!dispatched) {
        // Torn down before its prompt went out while its attempt was never
        // bound to it (the step had not started): the session has no turn of
        // that attempt to attest, and it settles without one.
        auto node = orchestration::read_orchestration_run_node(*state.db, owner.run_id, owner.step_id);
        if (!node) return std::unexpected(node.error().message());
        // With owner attempt 2, a latest attempt 2 that has no session id returns here with
        // nothing staged. If that attempt is bound to a session, or the latest attempt is already
        // 3, the code goes on to the attestation.
        if (node->latest && node->latest->attempt == owner.attempt && !node->latest->session_id) return stage;
    }

    // The agent whose cost rules apply comes from the run's frozen runtime. A runtime without an
    // agent is an error for the caller, not an unattested result.
    auto runtime = TRY(load_frozen_managed_runtime(state, owner, Purpose::AgentTurn));
    if (!runtime->agent) return std::unexpected(std::string("Managed agent terminal has no frozen provider route"));
    // Each error of the check, a failed run lookup as much as a missing cost, becomes the
    // unattested reason, so the turn can still be terminalized.
    if (auto provenance = validate_provider_cost_provenance(state, owner.run_id, *runtime->agent, terminal->cost_usd);
        !provenance)
        return unattested(provenance.error());

    orchestration::OrchestrationAgentTerminalAttestation attestation;
    attestation.outcome = stored_outcome(terminal->outcome);
    attestation.output = Json(terminal->output);
    attestation.error_message = terminal->error;
    // May be empty: the check above lets a missing cost through when the adapter does not claim
    // cost reporting and the run has no cost cap.
    attestation.cost_usd = terminal->cost_usd;
    attestation.input_tokens = terminal->input_tokens;
    attestation.output_tokens = terminal->output_tokens;
    // The session id goes along with run, step and attempt, which ties the attestation to this
    // session. A failure here propagates as an error, so a close stops before its record is closed
    // or settled.
    auto staged = orchestration::stage_orchestration_agent_terminal_attestation(
        *state.db, owner.run_id, owner.step_id, owner.attempt, handle->session_id(), attestation);
    if (!staged)
        return std::unexpected(fmt::format("Failed to durably publish managed agent terminal: {}", staged.error().message()));
    stage.staged = true;
    return stage;
}

// True covers both forms of a staged terminal, attested and unattested. Terminalizing does nothing
// for the attested form, and the events it returns are dropped here.
std::expected<bool, std::string> stage_and_terminalize(AppState& state, Handle const& handle) {
    ManagedAgentTerminalStage const stage = TRY(stage_terminal_of(state, handle));
    TRY(terminalize_managed_agent_terminal_stage(state, stage));
    return stage.staged;
}

// Waits up to 250 ms for the provider's terminal of a dispatched agent turn
// that already reported a failure (its terminal envelope may still come).
std::expected<void, std::string> await_owned_provider_terminal_followup(LiveOrchestrationAgentSessionRegistry& registry,
                                                                        std::string const& id, Owner const& owner) {
    std::optional<Handle> found = registry.current(id);
    if (!found) return std::unexpected(fmt::format("Session {} is not owned by the orchestrator", id));
    Handle const& entry = *found;
    // The caller takes the owner from its own lookup just before, so a mismatch means that the
    // entry was replaced between the two lookups.
    if (entry->owner() != owner)
        return std::unexpected(fmt::format("Session {} is owned by a different orchestration attempt", id));
    // A cancelled turn is not waited for, since staging can record the cancellation at once.
    if (entry->purpose() != Purpose::AgentTurn || entry->cancelled()) return {};
    // All three conditions must hold. An undispatched turn has no provider answer to expect, one
    // with a terminal is finished, and one without a failure is not what this short wait is for.
    bool const pending = entry->with_capture([](OrchestrationAgentTurnCapture& capture) {
        return capture.dispatched() && !capture.terminal() && capture.first_failure();
    });
    // A timeout is not an error and the result is ignored on purpose: staging reads the capture
    // again and, if no terminal arrived, records the first failure as the outcome.
    if (pending) (void)entry->wait_for_terminal(std::chrono::steady_clock::now() + kTerminalFollowup);
    return {};
}

}  // namespace

// Decides whether a terminal's cost, or the lack of one, may be attested. A given cost must be
// finite and not negative: 0 passes, while -0.01, NaN and infinity do not. A missing cost passes
// only when the run has no cap and the adapter does not claim to report costs.
std::expected<void, std::string> validate_provider_cost_provenance(AppState& state, std::string const& run_id,
                                                                   agents::AgentId agent, std::optional<double> cost,
                                                                   AgentAdapterLookup const& adapters) {
    auto unattested = [](std::string_view detail) {
        return std::unexpected(orchestration::unattested_provider_usage_error(detail));
    };
    // A reported cost is decided here alone, without looking up the adapter or the run.
    if (cost) {
        if (std::isfinite(*cost) && *cost >= 0) return {};
        return unattested("provider terminal cost_usd is not finite and non-negative");
    }
    // An empty lookup function selects the global adapter registry; a caller may supply its own
    // lookup instead.
    auto adapter = adapters ? adapters(agent) : agents::registry::get(agent);
    if (!adapter) return std::unexpected(fmt::format("{} adapter is not registered", agents::agent_id_text(agent)));
    bool const reports_cost = adapter->capabilities().supports_cost_reporting;
    auto detail = orchestration::get_orchestration_run(*state.db, run_id);
    if (!detail) return std::unexpected(detail.error().message());
    Json const& budget = detail->run.budget;
    // The presence of the key is what counts, whatever its value. A budget that is not an object
    // counts as uncapped.
    bool const capped = budget.is_object() && budget.contains("maxCostUsd");
    // When both reasons apply, the cap is the one reported.
    if (capped) return unattested("provider terminal omitted cost_usd while the frozen run has maxCostUsd");
    if (reports_cost) return unattested("provider terminal omitted cost_usd despite claiming cost-reporting support");
    return {};
}

// Stages without terminalizing. An unattested result must still be passed to
// terminalize_managed_agent_terminal_stage, because nothing here writes it to the store.
std::expected<ManagedAgentTerminalStage, std::string> stage_managed_agent_terminal_for_handoff(
    AppState& state, std::string const& session_id) {
    std::string const id = TRY(normalized_session_id(session_id));
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    // A session orchestration does not hold, or holds for another purpose,
    // has nothing to hand off.
    std::optional<Handle> found = registry->current(id);
    if (!found) return ManagedAgentTerminalStage{};
    return stage_terminal_of(state, *found);
}

// Stores an unattested reason as the terminal of its attempt and returns the resulting events. A
// stage without such a reason gives an empty list and never takes the fence.
std::expected<std::vector<orchestration::OrchestrationEvent>, std::string> terminalize_managed_agent_terminal_stage(
    AppState& state, ManagedAgentTerminalStage const& stage) {
    if (!stage.unattested) return std::vector<orchestration::OrchestrationEvent>{};
    auto const& u = *stage.unattested;
    auto fence = state.orchestration_effect_lifecycle_fence(u.run_id);
    if (!fence) return std::unexpected(std::move(fence.error()));
    // The write side is held until the function returns, so no other holder of this run's fence
    // overlaps with the store call.
    auto exclusive = FairRwLock::write_owned(*fence);
    auto events = orchestration::terminalize_v2_unattested_provider_usage(*state.db, u.run_id, u.step_id, u.attempt,
                                                                          u.diagnostic);
    if (!events)
        return std::unexpected(
            fmt::format("Failed to durably terminalize unattested managed usage: {}", events.error().message()));
    return std::move(*events);
}

// Does both steps in one call. False means either that the registry has no generation under this
// id or that its generation had nothing to stage.
std::expected<bool, std::string> stage_and_terminalize_managed_agent_terminal_for_handoff(AppState& state,
                                                                                         std::string const& session_id) {
    std::string const id = TRY(normalized_session_id(session_id));
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    std::optional<Handle> found = registry->current(id);
    if (!found) return false;
    return stage_and_terminalize(state, *found);
}

std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::stage_and_terminalize_managed_agent_terminal_for_handoff(
    AppState& state, std::string const& session_id) {
    // The namespace qualifier is needed: without it the name would resolve to this member function
    // and call itself. The boolean is dropped, so having nothing to stage also counts as success.
    auto staged = orchestration_sessions::stage_and_terminalize_managed_agent_terminal_for_handoff(state, session_id);
    if (!staged) return std::unexpected(std::move(staged.error()));
    return {};
}

// Works on the generation passed in, and the steps must keep their order: terminal first, then the
// durable close, then memory. An error up to and including the store call returns before the
// runtime maps are cleared or the registry entry is retired.
std::expected<void, std::string> close_and_settle_owned_session_record(AppState& state, std::string const& session_id,
                                                                       Handle const& handle) {
    if (handle->purpose() == Purpose::PrivateReview) return std::unexpected(private_review_refusal(session_id));
    std::string const id = TRY(normalized_session_id(session_id));
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    // The wait needs a registry entry; when there is none it is skipped and the close goes on. An
    // error from the wait, such as a changed owner, stops the close.
    if (std::optional<Handle> entry = registry->current(id))
        TRY(await_owned_provider_terminal_followup(*registry, id, (*entry)->owner()));
    // The hand-off follows the generation being closed, also when the
    // registry already holds a newer one or none.
    TRY(stage_and_terminalize(state, handle));

    // Both values are copied out under their own locks, so neither lock is held during the store
    // call. The id must be read now because clearing the runtime erases it; a value that is not
    // found is passed on as empty.
    std::optional<std::string> cli_session_id;
    {
        auto ids = state.cli_session_ids.lock();
        if (auto it = ids->find(session_id); it != ids->end()) cli_session_id = it->second;
    }
    std::optional<std::string> model;
    {
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) model = it->second.model;
    }
    Owner const& owner = handle->owner();
    // Closing and settling go through a single store call, so this code has no point between them
    // where it could stop with only one done. Owner and purpose come from the handle, not from the
    // registry.
    auto closed = orchestration::close_and_settle_orchestration_managed_session_exact(
        *state.db, session_id, owner.run_id, owner.step_id, owner.attempt, managed_session_purpose_text(handle->purpose()),
        cli_session_id, model, rfc3339_utc());
    if (!closed)
        return std::unexpected(
            fmt::format("Failed to atomically close and settle orchestration session: {}", closed.error().message()));
    // Comes after the durable close, so a failed close keeps the live state. Retiring compares the
    // handle, which keeps a newer generation under the same id in the registry.
    clear_managed_session_runtime_after_durable_close(state, session_id);
    registry->retire_if_same(session_id, handle);
    return {};
}

// Call this only once the durable close has succeeded, as it shows the session as closed. The
// entry in the sessions map stays and just changes status; a missing entry is skipped. The inner
// scope frees that lock before the next function takes others.
void clear_managed_session_runtime_after_durable_close(AppState& state, std::string const& session_id) {
    {
        auto sessions = state.sessions.lock();
        if (auto it = sessions->find(session_id); it != sessions->end()) it->second.status = SessionStatus::Closed;
    }
    clear_managed_session_runtime(state, session_id);
}

// Drops the side state kept per session but leaves the sessions map and the process handles alone.
// Each map lock lasts for one statement, so no two of them are held together. An id that is absent
// from a map is simply not erased, and the approval state may be unset.
void clear_managed_session_runtime(AppState& state, std::string const& session_id) {
    state.session_modes.lock()->erase(session_id);
    state.cli_session_ids.lock()->erase(session_id);
    state.codex_multi_agent.lock()->erase(session_id);
    if (state.approval_state) state.approval_state->clear_shown(session_id);
    session::drop_session_control_requests(state, session_id);
}

// Returns the settled flag only when the marker still belongs to the handle's generation. A
// missing marker is an error and not false, since a claimed spawn is expected to have one.
std::expected<bool, std::string> exact_spawn_generation_is_settled(AppState& state, std::string const& session_id,
                                                                   Handle const& handle) {
    auto marker = get_orchestration_managed_session_marker(*state.db, session_id);
    if (!marker) return std::unexpected(std::move(marker.error()));
    if (!*marker)
        return std::unexpected(fmt::format("Session {} claimed spawn has no durable orchestration reservation", session_id));
    Owner const& owner = handle->owner();
    // Without this comparison, a handle of attempt 1 could take the settled flag of a marker for
    // attempt 2 as its own. Such a pair gives an error here, whatever the flag says.
    if ((*marker)->run_id != owner.run_id || (*marker)->step_id != owner.step_id || (*marker)->attempt != owner.attempt ||
        (*marker)->purpose != managed_session_purpose_text(handle->purpose()))
        return std::unexpected(
            fmt::format("Session {} claimed spawn no longer matches its durable orchestration generation", session_id));
    return (*marker)->settled;
}

// A marker that is already settled counts as success, so a repeated call skips the store update
// but still brings memory into line. An error leaves the generation unretired.
std::expected<void, std::string> settle_exact_spawn_generation(AppState& state, std::string const& session_id,
                                                               Handle const& handle) {
    bool const already = TRY(exact_spawn_generation_is_settled(state, session_id, handle));
    if (!already) {
        Owner const& owner = handle->owner();
        auto settled = orchestration::settle_orchestration_managed_session_exact(
            *state.db, session_id, owner.run_id, owner.step_id, owner.attempt,
            managed_session_purpose_text(handle->purpose()));
        if (!settled) return std::unexpected(settled.error().message());
        if (!*settled) {
            // Another settlement may have won the race: it counts only when
            // the exact marker now reads settled.
            auto again = exact_spawn_generation_is_settled(state, session_id, handle);
            // A failed second read is treated like an unsettled marker, and both end in the same
            // error.
            if (!again || !*again)
                return std::unexpected(fmt::format(
                    "Session {} claimed spawn could not settle its durable orchestration generation", session_id));
        }
    }
    // Reached whether this call or an earlier one settled the marker. Without a registry there is
    // nothing to retire from, so the handle is marked directly.
    if (LiveOrchestrationAgentSessionRegistry* registry = live_registry(state))
        registry->retire_if_same(session_id, handle);
    else
        handle->mark_settled();
    return {};
}

// Closes a spawn that was published and then cancelled. The claim must carry a handle for this
// very id, and the handle must be in both states; otherwise nothing is closed.
std::expected<void, std::string> close_and_settle_cancelled_spawn(AppState& state, std::string_view session_id,
                                                                  OrchestrationAgentSessionSpawnClaim& claim) {
    std::string const id = TRY(normalized_session_id(session_id));
    Handle const& handle = claim.state();
    if (!handle || handle->session_id() != id)
        return std::unexpected(std::string("Cancelled orchestration spawn claim does not match the session being closed"));
    if (!handle->published() || !handle->cancelled())
        return std::unexpected(fmt::format("Session {} is not a cancelled published orchestration spawn", id));
    if (handle->purpose() == Purpose::PrivateReview) return std::unexpected(private_review_refusal(id));
    // Called for its errors only. The boolean is discarded, so a marker that is already settled
    // does not stop the close.
    TRY(exact_spawn_generation_is_settled(state, id, handle));
    // Held until return, so the whole close runs under the generation's own lock. The marker is
    // checked again afterwards because it may have changed while this call waited.
    auto teardown = handle->lock().lock();
    TRY(exact_spawn_generation_is_settled(state, id, handle));
    return close_and_settle_owned_session_record(state, id, handle);
}

// Settles a spawn that failed before it was published, without staging a terminal. The rollback
// must be complete first: a session row, a live summary or a process handle each give an error,
// and the marker stays unsettled.
std::expected<void, std::string> settle_failed_prepublication_spawn(AppState& state, std::string_view session_id,
                                                                    Handle const& handle) {
    std::string const id = TRY(normalized_session_id(session_id));
    if (handle->published())
        return std::unexpected(fmt::format("Session {} is already a published orchestration spawn", id));
    if (handle->purpose() == Purpose::PrivateReview) return std::unexpected(private_review_refusal(id));
    auto row = get_session_workspace_info(*state.db, id);
    if (!row) return std::unexpected(row.error().message());
    if (*row)
        return std::unexpected(fmt::format("Session {} still has a durable session row after pre-claim rollback", id));
    // Either kind of leftover blocks settling, which would otherwise end the reservation of a
    // session that still exists. The process map is asked only when the sessions map has no entry.
    bool const summary = state.sessions.lock()->contains(id);
    bool const live = !summary && state.process_handles.lock()->contains(id);
    if (summary || live)
        return std::unexpected(fmt::format("Session {} still has live materialization after pre-claim rollback", id));
    return settle_exact_spawn_generation(state, id, handle);
}

// Adds no checks of its own; the shared pointer it receives is the handle that the free function
// verifies and settles.
std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::settle_failed_prepublication_spawn_for_spawn_inner(
    AppState& state, std::string const& session_id, std::shared_ptr<OrchestrationAgentSessionState> const& reservation) {
    return settle_failed_prepublication_spawn(state, session_id, reservation);
}

// The claim stays with the caller: the function called here only reads its state and does not
// disarm it.
std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::close_and_settle_cancelled_spawn_for_spawn_inner(
    AppState& state, std::string const& session_id, OrchestrationAgentSessionSpawnClaim& claim) {
    return close_and_settle_cancelled_spawn(state, session_id, claim);
}

}  // namespace ravel::orchestration_sessions
