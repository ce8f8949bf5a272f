/*
 * Reserves a session id for one orchestration attempt, both in the durable store and in the
 * in-memory registry, and hands back the generation handle. The entry point normalizes its inputs,
 * checks the purpose and returns early through a replay when the registry already holds an
 * identical reservation. Otherwise it works under the session's lifecycle claim: it validates the
 * owner, clears a leftover marker of the same owner and purpose, checks that the id is unused, and
 * then asks the registry for a new generation. The durable write happens inside the callback given
 * to the registry.
 */
#include <fmt/format.h>

#include "app_state/app_state.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/store/managed_sessions.h"
#include "orchestration/store/review_executions.h"
#include "session/agent_teardown.h"
#include "session/session_lifecycle.h"
#include "storage/session_store.h"

namespace ravel::orchestration_sessions {

namespace {

// Writes the durable half of a reservation and flattens the store's error to its message text.
// Both the replay and the new-generation path come through here, so it also runs for an id that is
// already reserved.
std::expected<void, std::string> store_reservation(AppState& state, std::string const& id, Owner const& owner,
                                                   Purpose purpose) {
    auto reserved = orchestration::reserve_orchestration_managed_session(
        *state.db, id, owner.run_id, owner.step_id, owner.attempt, managed_session_purpose_text(purpose));
    if (!reserved) return std::unexpected(reserved.error().message());
    return {};
}

// An identical live reservation, confirmed as current and durable again.
std::expected<Handle, std::string> replay(AppState& state, std::string const& id, Owner const& owner, Purpose purpose,
                                          Handle handle) {
    // The owner is checked before the write, so an attempt that no longer validates gets neither a
    // store call nor the handle.
    TRY(validate_agent_session_owner(state, owner));
    TRY(store_reservation(state, id, owner, purpose));
    return handle;
}

// A marker of the same owner and purpose left by a session that never
// materialized (a crash before its spawn) is released; a completed private
// review's marker is settled instead.
std::expected<void, std::string> reclaim_stale_reservation(AppState& state, LiveOrchestrationAgentSessionRegistry& registry,
                                                           std::string const& id, Owner const& owner, Purpose purpose) {
    // The lookup goes by run, step, attempt and purpose, not by session id, so it can find a
    // marker stored under another id.
    std::string_view const stored = managed_session_purpose_text(purpose);
    auto active = orchestration::active_orchestration_managed_session_for_owner(*state.db, owner.run_id, owner.step_id,
                                                                                owner.attempt, stored);
    if (!active) return std::unexpected(active.error().message());
    // With no active marker there is nothing to reclaim. A marker for the very id being reserved
    // is also left alone: reserving B goes on when the marker names A, but returns here when it
    // names B.
    if (!*active || **active == id) return {};
    std::string const& other = **active;
    bool const registered = TRY(registry.is_orchestration_agent_session(other));
    // A process handle can exist without a registry entry, so both places are asked. The inner
    // scope drops the handle lock before the database calls below.
    bool live = false;
    {
        auto handles = state.process_handles.lock();
        live = handles->contains(other);
    }
    // A session that is still registered or running keeps its marker. Success from this function
    // therefore means that no call failed, not that the marker is gone.
    if (registered || live) return {};
    auto released = orchestration::release_unmaterialized_orchestration_managed_session_exact(
        *state.db, other, owner.run_id, owner.step_id, owner.attempt, stored);
    if (!released) return std::unexpected(released.error().message());
    if (*released) {
        registry.settle(other);
        return {};
    }
    // The marker was not released. Only for a private review is there a second attempt, by
    // settling; for another purpose the marker stays and the function still succeeds.
    if (purpose == Purpose::PrivateReview) {
        auto settled = orchestration::settle_completed_private_review_managed_session(*state.db, other, owner.run_id,
                                                                                      owner.step_id, owner.attempt);
        if (!settled) return std::unexpected(settled.error().message());
        if (*settled) registry.settle(other);
    }
    return {};
}

// Each lock is a temporary that ends with its condition, so no two are held together and the
// result is a snapshot. The caller relies on the lifecycle claim to keep the id from being taken
// between these checks and the reservation.
std::expected<void, std::string> require_unused(AppState& state, std::string const& id) {
    auto in_use = [&](std::string_view where) {
        return std::unexpected(fmt::format("Session {} already exists in {}", id, where));
    };
    if (state.sessions.lock()->contains(id)) return in_use("the live AppState session registry");
    if (state.process_handles.lock()->contains(id)) return in_use("the live process registry");
    auto row = get_session_workspace_info(*state.db, id);
    if (!row) return std::unexpected(row.error().message());
    if (*row) return in_use("the durable sessions database");
    return {};
}

}  // namespace

// Pass claim_held as true only while holding the lifecycle claim for this id; with false the
// function takes the claim itself and keeps it until it returns.
std::expected<Handle, std::string> reserve_managed_orchestration_session(AppState& state, std::string_view session_id,
                                                                         Owner const& owner_in, Purpose purpose,
                                                                         bool claim_held) {
    std::string const id = TRY(normalized_session_id(session_id));
    Owner const owner = TRY(normalized_owner(owner_in));
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    if (!registry) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    TRY(validate_frozen_managed_session_purpose(state, owner, purpose));
    // The first look happens without the claim, so a repeated request for a live reservation does
    // not need to take it.
    if (auto found = TRY(registry->exact_reservation(id, owner, purpose)))
        return replay(state, id, owner, purpose, std::move(*found));

    std::optional<session::SessionLifecycleClaim> claim;
    if (!claim_held) claim.emplace(TRY(session::claim_session_lifecycle(state, id)));
    // The second look is needed because another caller may have completed the same reservation
    // between the first look and the claim.
    if (auto found = TRY(registry->exact_reservation(id, owner, purpose)))
        return replay(state, id, owner, purpose, std::move(*found));

    TRY(validate_agent_session_owner(state, owner));
    // The old marker is dealt with first, before the new id is checked and the durable write for
    // the same owner and purpose is made.
    TRY(reclaim_stale_reservation(state, *registry, id, owner, purpose));
    TRY(require_unused(state, id));
    // The maps checked above belong to this instance only, so a process started by another one
    // must be ruled out separately. A check that cannot prove absence refuses the reservation too.
    if (auto absent = session::prove_session_process_absent(id); !absent)
        return std::unexpected(fmt::format(
            "Session {} cannot be reserved because its cross-instance process UUID is not provably absent: {}", id,
            absent.error()));

    // The callback repeats the owner and purpose checks because either may have changed since they
    // were made above. The store write comes last, so a failed check leaves no new marker behind.
    auto reserved = TRY(registry->reserve_generation_with_validation(
        id, owner, purpose, [&]() -> std::expected<void, std::string> {
            TRY(validate_agent_session_owner(state, owner));
            TRY(validate_frozen_managed_session_purpose(state, owner, purpose));
            return store_reservation(state, id, owner, purpose);
        }));
    return reserved.second;
}

std::expected<std::shared_ptr<OrchestrationAgentSessionState>, std::string>
LiveOrchestrationAgentSessionRegistry::reserve_managed_orchestration_session_inner(
    AppState& state, OrchestrationAgentSessionOwner const& owner, std::string const& session_id,
    OrchestrationManagedSessionPurpose purpose) {
    // Session creation reserves while it holds the session's lifecycle claim.
    return reserve_managed_orchestration_session(state, session_id, owner, purpose, true);
}

}  // namespace ravel::orchestration_sessions
