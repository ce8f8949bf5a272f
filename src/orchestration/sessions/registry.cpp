/*
 * Keeps the in-memory side of orchestration session ownership: a map from session id to a shared
 * state, guarded by one mutex, through which a session is reserved, claimed, used for a turn and
 * retired. A state enters the map by reservation, and claim_for_spawn then lets one spawn take it.
 * Once the state is published, its policy must be marked configured before begin_attested_turn
 * will arm the turn. Most lookups copy the shared handle under the mutex and test its flags after
 * unlocking, so an answer describes that moment and the state may be cancelled or settled right
 * afterwards. Reservation and release instead hold the mutex across their callback, which ties the
 * map to the durable marker.
 */
#include "orchestration/sessions/registry.h"

#include <algorithm>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/result.h"
#include "core/text.h"
#include "orchestration/sessions/owner.h"

namespace ravel::orchestration_sessions {

namespace {

using Purpose = OrchestrationManagedSessionPurpose;

// The unexpected value converts to an expected of any value type with a string error, so methods
// with different results can all return a refusal directly.
std::unexpected<std::string> refusal(std::string text) { return std::unexpected(std::move(text)); }

std::string not_owned(std::string const& id) { return fmt::format("Session {} is not owned by the orchestrator", id); }
std::string other_attempt(std::string const& id) {
    return fmt::format("Session {} is owned by a different orchestration attempt", id);
}
std::string different_owner(std::string const& id) {
    return fmt::format("Session {} already has a different orchestration owner", id);
}

}  // namespace

// Gives a non-owning pointer. It is null both when no registry is installed and when the installed
// one is another implementation, so callers must test it.
LiveOrchestrationAgentSessionRegistry* live_registry(AppState& state) {
    return dynamic_cast<LiveOrchestrationAgentSessionRegistry*>(state.orchestration_agent_sessions.get());
}

// Inserts first and validates second, all under one hold of the mutex. The mutex is not recursive,
// so the validation must not call back into a method here that locks it.
std::expected<std::pair<bool, Handle>, std::string> LiveOrchestrationAgentSessionRegistry::reserve_generation_with_validation(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner_in, Purpose purpose,
    ReservationValidation const& validate) {
    std::string const id = TRY(normalized_session_id(session_id));
    OrchestrationAgentSessionOwner const owner = TRY(normalized_owner(owner_in));
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(id); it != entries_.end()) {
        Handle const& existing = it->second;
        // A repeated request is idempotent only while the state is unsettled and both owner and
        // purpose match; it gets the existing handle and the validation is not run again. A
        // settled state still in the map is refused with the different-owner text, even for the
        // same owner.
        if (existing->owner() == owner && existing->purpose() == purpose && !existing->settled())
            return std::pair{true, existing};
        return refusal(different_owner(id));
    }
    // One owner may hold one unsettled session per purpose. If attempt r/s/1 holds session "a" for
    // AgentTurn, reserving "b" for the same attempt and AgentTurn is refused, while "b" for
    // PrivateReview passes. The map is keyed by id, so this takes a scan over the entries.
    for (auto const& [other_id, other] : entries_)
        if (!other->settled() && other->owner() == owner && other->purpose() == purpose)
            return refusal(fmt::format("Orchestration attempt {}/{}/{} already owns active session {} for purpose {}",
                                       owner.run_id, owner.step_id, owner.attempt, other_id,
                                       purpose_variant_name(purpose)));
    auto state = std::make_shared<OrchestrationAgentSessionState>(id, owner, purpose);
    entries_.emplace(id, state);
    // The validation ends with the store's reservation, still under the
    // lock: nobody sees the entry before its marker exists, and a refusal
    // takes it back before anyone could.
    if (auto valid = validate ? validate() : std::expected<void, std::string>{}; !valid) {
        entries_.erase(id);
        state->mark_settled();
        return std::unexpected(std::move(valid.error()));
    }
    return std::pair{false, state};
}

// Separates "nothing reserved" from "reserved otherwise": an unknown id gives an empty optional,
// while a mismatch in owner or purpose, or a settled state, is an error.
std::expected<std::optional<Handle>, std::string> LiveOrchestrationAgentSessionRegistry::exact_reservation(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner_in, Purpose purpose) {
    std::string const id = TRY(normalized_session_id(session_id));
    OrchestrationAgentSessionOwner const owner = TRY(normalized_owner(owner_in));
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    if (it->second->owner() != owner || it->second->purpose() != purpose || it->second->settled())
        return refusal(different_owner(id));
    return it->second;
}

// Returns a copy of the shared handle, so the state stays alive for the caller even if the entry
// is erased once the lock is released. The flags are not looked at: a cancelled or settled state
// is returned as well.
std::optional<Handle> LiveOrchestrationAgentSessionRegistry::current(std::string const& session_id) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(session_id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void LiveOrchestrationAgentSessionRegistry::settle(std::string const& session_id) {
    Handle removed;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(session_id);
        if (it == entries_.end()) return;
        // The handle is moved out before the erase, which would otherwise drop the map's
        // reference. The state then survives to be marked after the mutex is released. A second
        // call for the same id finds no entry and returns early.
        removed = std::move(it->second);
        entries_.erase(it);
    }
    removed->mark_settled();
}

// Compares handles by pointer identity, not by id or owner, so a late cleanup cannot remove a
// newer generation. If the map holds B under the id and A is passed, B stays, A is marked settled
// and the result is false.
bool LiveOrchestrationAgentSessionRegistry::retire_if_same(std::string const& session_id, Handle const& handle) {
    bool removed = false;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(session_id);
        if (it != entries_.end() && it->second == handle) {
            entries_.erase(it);
            removed = true;
        }
    }
    // Runs for a handle that was not in the map too, so an outdated generation still ends up
    // settled. A null handle is tolerated and marks nothing.
    if (handle) handle->mark_settled();
    return removed;
}

// Tests ownership only. Purpose, publication, cancellation and settlement are left to the callers,
// which need different combinations of them.
std::expected<Handle, std::string> LiveOrchestrationAgentSessionRegistry::owned_entry(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner_in) {
    std::string const id = TRY(normalized_session_id(session_id));
    OrchestrationAgentSessionOwner const owner = TRY(normalized_owner(owner_in));
    Handle state;
    {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(id);
        if (it == entries_.end()) return refusal(not_owned(id));
        state = it->second;
    }
    if (state->owner() != owner) return refusal(other_attempt(id));
    return state;
}

// Ownership is checked first, so a caller with the wrong owner learns nothing about purpose or
// liveness. The four checks then differ in small ways: for a published, unsettled, cancelled agent
// turn, Close returns the handle while Teardown, Validate and Configured refuse.
std::expected<Handle, std::string> LiveOrchestrationAgentSessionRegistry::live_owner_entry(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner, LiveCheck check) {
    Handle state = TRY(owned_entry(session_id, owner));
    std::string const& id = state->session_id();
    // A generation that left the registry is no longer live either.
    bool const live = state->published() && !state->settled();
    switch (check) {
        case LiveCheck::Teardown:
        case LiveCheck::Close:
            if (state->purpose() == Purpose::PrivateReview)
                return refusal(fmt::format("Session {} is a private review capability and requires backend cleanup", id));
            if (!live) return refusal(fmt::format("Session {} is not a live orchestration session", id));
            // Only Teardown refuses a cancelled state here. Close shares the branch but lets it
            // through, so a session whose cancellation has begun can still be closed.
            if (check == LiveCheck::Teardown && state->cancelled())
                return refusal(fmt::format("Session {} orchestration cancellation is in progress", id));
            return state;
        case LiveCheck::Validate:
            if (state->purpose() != Purpose::AgentTurn)
                return refusal(fmt::format("Session {} is a private review capability, not an agent-turn session", id));
            if (!live || state->cancelled())
                return refusal(fmt::format("Session {} is not a live orchestration session", id));
            return state;
        case LiveCheck::Configured:
            if (state->purpose() != Purpose::AgentTurn)
                return refusal(
                    fmt::format("Session {} cannot bind a writer turn from a private review capability", id));
            if (!live || state->cancelled())
                return refusal(fmt::format("Session {} is not a live orchestration session", id));
            // Tested after liveness, so a dead or cancelled session is reported as not live rather
            // than as unconfigured.
            if (!state->frozen_policy_configured())
                return refusal(fmt::format("Session {} has not completed its frozen provider configuration", id));
            return state;
    }
    return state;
}

// Returns the handle alone: the registry mutex is already released, and no lock on the state is
// taken here. A caller that needs exclusion must lock the handle and test its flags again.
std::expected<Handle, std::string> LiveOrchestrationAgentSessionRegistry::live_owner_teardown(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner) {
    return live_owner_entry(session_id, owner, LiveCheck::Teardown);
}

std::expected<Handle, std::string> LiveOrchestrationAgentSessionRegistry::owner_teardown_for_close(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner) {
    return live_owner_entry(session_id, owner, LiveCheck::Close);
}

std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::validate_live_owner(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner) {
    auto entry = live_owner_entry(session_id, owner, LiveCheck::Validate);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return {};
}

std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::validate_configured_owner(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner) {
    auto entry = live_owner_entry(session_id, owner, LiveCheck::Configured);
    if (!entry) return std::unexpected(std::move(entry.error()));
    return {};
}

// Applies no owner, purpose, cancellation or settlement test, so the caller has to judge the state
// itself. The published flag is a snapshot; the handle allows a fresh read later.
std::expected<std::optional<LiveTeardownContext>, std::string> LiveOrchestrationAgentSessionRegistry::live_teardown_context(
    std::string_view session_id) {
    std::string const id = TRY(normalized_session_id(session_id));
    std::lock_guard lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return LiveTeardownContext{it->second->published(), it->second};
}

std::expected<std::vector<std::pair<std::string, Handle>>, std::string> LiveOrchestrationAgentSessionRegistry::entries_for_run(
    std::string_view run_id) {
    // Stored owners were normalised at reservation, so the query is trimmed before the comparison.
    // A blank run id is an error, not an empty result.
    std::string_view const run = trim(run_id);
    if (run.empty()) return refusal("Orchestration session runId cannot be empty");
    std::vector<std::pair<std::string, Handle>> out;
    {
        std::lock_guard lock(mutex_);
        for (auto const& [id, state] : entries_)
            if (state->owner().run_id == run && !state->settled()) out.emplace_back(id, state);
    }
    // The hash map iterates in no defined order, so sorting makes the result repeatable. The order
    // is by character, so "s10" comes before "s2". It works on copied handles and needs no lock.
    std::ranges::sort(out, {}, &std::pair<std::string, Handle>::first);
    return out;
}

// While an entry exists, the durable step runs with the mutex held, so no reservation of the same
// id can slip in between. That step must therefore not call back into a locking method of this
// registry.
std::expected<bool, std::string> LiveOrchestrationAgentSessionRegistry::release_unclaimed_reservation(
    std::string const& id, OrchestrationAgentSessionOwner const& owner, Purpose purpose, DurableRelease const& durable) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(id);
    if (it == entries_.end()) {
        lock.unlock();
        return durable();
    }
    // Copied rather than referenced, because the erase below destroys the map's own handle and the
    // state is still marked afterwards.
    Handle const state = it->second;
    if (state->owner() != owner || state->purpose() != purpose)
        return refusal(fmt::format("Session {} reservation belongs to a different orchestration owner or purpose", id));
    // False means nothing was changed: the state is not cancelled and the durable step is not run.
    if (state->spawn_claimed() || state->published()) return false;
    // Revoked in memory first: whatever the durable step finds, no spawn can
    // be claimed for this generation any more.
    state->mark_cancelled();
    // If this step fails or deletes nothing, the entry stays in the map, cancelled but unsettled.
    // The id thus remains taken, and a later release can try again, since cancellation is not
    // tested above.
    bool const deleted = TRY(durable());
    if (!deleted)
        return refusal(
            fmt::format("Session {} acquired durable materialization and its reservation cannot be released", id));
    // Erased only after the marker is known to be deleted. Otherwise the id would look free in
    // memory while its durable marker still stood.
    entries_.erase(it);
    lock.unlock();
    state->mark_settled();
    return true;
}

// Sets the flag that validate_configured_owner and begin_attested_turn require, so it has to come
// after publication and before the first dispatch.
std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::mark_frozen_policy_configured(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner_in) {
    Handle const state = TRY(owned_entry(session_id, owner_in));
    std::string const& id = state->session_id();
    if (state->purpose() != Purpose::AgentTurn)
        return refusal(fmt::format("Session {} cannot publish writer policy from a private review capability", id));
    if (!state->published() || state->settled() || state->cancelled())
        return refusal(fmt::format("Session {} cannot publish its frozen provider policy", id));
    state->mark_frozen_policy_configured();
    return {};
}

std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::begin_attested_turn(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner_in) {
    Handle const state = TRY(owned_entry(session_id, owner_in));
    std::string const& id = state->session_id();
    if (state->purpose() != Purpose::AgentTurn)
        return refusal(fmt::format("Session {} cannot arm writer attestation from a private review capability", id));
    if (!state->published() || state->settled() || state->cancelled())
        return refusal(fmt::format("Session {} cannot start an attested orchestration turn", id));
    if (!state->frozen_policy_configured())
        return refusal(fmt::format("Session {} cannot dispatch before its frozen provider policy is configured", id));
    // The test and the mark share one capture callback, so the decision and the change are made on
    // the same capture. A second call finds the turn dispatched, gets false and is refused.
    bool const armed = state->with_capture([](OrchestrationAgentTurnCapture& capture) {
        if (capture.dispatched()) return false;
        capture.mark_dispatched();
        return true;
    });
    if (!armed) return refusal(fmt::format("Session {} already dispatched its managed orchestration turn", id));
    return {};
}

// Unlike begin_attested_turn, this does not demand a published or uncancelled state, because a
// dispatch may fail precisely while teardown is running.
std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::fail_attested_turn_dispatch(
    std::string_view session_id, OrchestrationAgentSessionOwner const& owner_in, std::string_view error) {
    Handle const state = TRY(owned_entry(session_id, owner_in));
    std::string const& id = state->session_id();
    if (state->purpose() != Purpose::AgentTurn)
        return refusal(fmt::format("Session {} cannot fail writer dispatch from a private review capability", id));
    // Read once, so the message and the recorded outcome agree. With error "timeout", a cancelled
    // state records Cancelled and "...was cancelled by orchestration teardown: timeout"; otherwise
    // it records Failed and "...dispatch failed: timeout".
    bool const cancelled = state->cancelled();
    std::string const text = cancelled
                                 ? fmt::format("Managed agent prompt dispatch was cancelled by orchestration teardown: {}", error)
                                 : fmt::format("Managed agent prompt dispatch failed: {}", error);
    state->with_capture([&](OrchestrationAgentTurnCapture& capture) {
        // A turn that was never dispatched gets no terminal outcome, yet the waiters are still
        // notified and the call succeeds.
        if (capture.dispatched())
            capture.terminal_failure(cancelled ? ManagedTurnOutcome::Cancelled : ManagedTurnOutcome::Failed, text);
    });
    state->notify_changed();
    return {};
}

// Looks the id up exactly as given, so the caller must pass a normalised one. A pending or
// rejected attestation comes back as a value here; only a missing or unusable session is an error.
std::expected<ManagedClaudePolicyAttestation, std::string> LiveOrchestrationAgentSessionRegistry::managed_claude_policy_snapshot(
    std::string const& session_id) {
    std::optional<Handle> found = current(session_id);
    if (!found) return refusal(not_owned(session_id));
    Handle const& state = *found;
    if (state->purpose() != Purpose::AgentTurn || !state->published() || state->cancelled() || state->settled())
        return refusal(fmt::format("Session {} has no live managed Claude policy capability", session_id));
    return state->policy_attestation();
}

// Turns the snapshot into a yes or no: pending and rejected both become errors, told apart only by
// their text.
std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::require_managed_claude_policy_attested(
    std::string const& session_id) {
    std::string const id = TRY(normalized_session_id(session_id));
    ManagedClaudePolicyAttestation const a = TRY(managed_claude_policy_snapshot(id));
    if (a.kind == ManagedClaudePolicyAttestation::Kind::Pending)
        return refusal("Managed Claude policy attestation is pending");
    if (a.kind == ManagedClaudePolicyAttestation::Kind::Rejected)
        return refusal(fmt::format("Managed Claude policy attestation was rejected: {}", a.rejection));
    return {};
}

// Tests presence alone, so a cancelled entry still counts as held.
bool LiveOrchestrationAgentSessionRegistry::holds_session(std::string const& session_id) {
    std::lock_guard lock(mutex_);
    return entries_.contains(session_id);
}

// An unknown id is an error; the empty optional is not used as an answer here. Purpose is not
// tested, so agent turns and private reviews are claimed the same way.
std::expected<std::optional<OrchestrationAgentSessionSpawnClaim>, std::string> LiveOrchestrationAgentSessionRegistry::claim_for_spawn(
    std::string const& session_id, OrchestrationAgentSessionOwner const& owner_in) {
    std::string const id = TRY(normalized_session_id(session_id));
    OrchestrationAgentSessionOwner const owner = TRY(normalized_owner(owner_in));
    std::optional<Handle> found = current(id);
    if (!found) return refusal(fmt::format("Session {} has no orchestration ownership reservation", id));
    Handle state = *found;
    if (state->owner() != owner) return refusal(other_attempt(id));
    auto revoked = [&] { return state->settled() || state->cancelled(); };
    std::string const revocation = fmt::format("Session {} orchestration spawn reservation was revoked", id);
    if (revoked()) return refusal(revocation);
    // The claim is taken once per state. Of two callers that both passed the test above, one gets
    // the claim and the other is refused.
    if (!state->try_claim()) return refusal(fmt::format("Session {} orchestration spawn is already claimed", id));
    // A revocation between the test and the claim still wins; the claim flag
    // stays set, and the generation can never be claimed again anyway.
    if (revoked()) return refusal(revocation);
    // The handle moves into the claim. The revoked check refers to that same variable, so it must
    // not be called after this point.
    return OrchestrationAgentSessionSpawnClaim(std::move(state));
}

std::expected<void, std::string> LiveOrchestrationAgentSessionRegistry::record_managed_claude_policy_attestation(
    std::string const& session_id, std::optional<std::string> rejection) {
    std::string const id = TRY(normalized_session_id(session_id));
    std::optional<Handle> found = current(id);
    if (!found) return refusal(not_owned(id));
    Handle const& state = *found;
    if (state->purpose() != Purpose::AgentTurn)
        return refusal(fmt::format("Session {} cannot attest Claude policy for a non-writer capability", id));
    // Requires a claim but not publication, so the attestation may arrive while the session is
    // still starting.
    if (!state->spawn_claimed() || state->settled() || state->cancelled())
        return refusal(fmt::format("Session {} cannot publish Claude policy outside its active spawn", id));
    ManagedClaudePolicyAttestation a;
    // The presence of the optional decides, not its text: no value records Attested, any value
    // records Rejected with its text bounded.
    a.kind = rejection ? ManagedClaudePolicyAttestation::Kind::Rejected : ManagedClaudePolicyAttestation::Kind::Attested;
    if (rejection) a.rejection = bounded_terminal_error(*rejection);
    // The first outcome stays; the waiters are woken either way, so a waiting
    // authorization reads the value again.
    if (!state->record_policy_attestation(a))
        return refusal(fmt::format("Session {} emitted contradictory Claude policy attestations", id));
    return {};
}

std::expected<bool, std::string> LiveOrchestrationAgentSessionRegistry::fail_managed_claude_policy_rejection(
    std::string const& session_id, std::string const& reason) {
    std::string const id = TRY(normalized_session_id(session_id));
    std::optional<Handle> found = current(id);
    if (!found) return refusal(not_owned(id));
    Handle const& state = *found;
    if (state->purpose() != Purpose::AgentTurn)
        return refusal(fmt::format("Session {} cannot fail a writer turn from a private review capability", id));
    bool const failed_mid_turn = state->with_capture([&](OrchestrationAgentTurnCapture& capture) {
        // Fails only a turn that is in flight. An outcome already recorded is kept, and the result
        // is then false although the session is still revoked below.
        if (!capture.dispatched() || capture.terminal()) return false;
        capture.terminal_failure(ManagedTurnOutcome::Failed,
                                 fmt::format("Managed Claude policy attestation failed mid-turn: {}", reason));
        return true;
    });
    // Revoked even without a turn in flight: no tool is ever authorized under
    // a rejected or unconfirmed policy.
    state->mark_cancelled();
    // Comes after both the capture and the cancellation are updated, so a woken waiter finds the
    // two together. The entry itself stays in the map for a later close or settlement.
    state->notify_changed();
    return failed_mid_turn;
}

}  // namespace ravel::orchestration_sessions
