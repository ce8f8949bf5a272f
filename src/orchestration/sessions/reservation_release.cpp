/*
 * Gives up or settles reservations that sessions no longer need. A release compares the durable
 * marker with the exact owner and purpose, asks the store to remove it, and reports by a boolean
 * whether anything was released. One entry point does this for a plain reservation by way of the
 * registry, another for an unpublished private-review claim whose generation is then retired; both
 * take the lifecycle claim before touching the store. Settling by id updates the durable record
 * first and the registry second.
 */
#include <fmt/format.h>

#include "app_state/app_state.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/store/managed_sessions.h"
#include "session/session_lifecycle.h"
#include "storage/orchestration_managed_marker.h"

namespace ravel::orchestration_sessions {

namespace {

// All four fields must agree, so a marker of attempt 2 does not match an owner with attempt 1 of
// the same step. The purpose is compared in its stored text form.
bool marker_matches(OrchestrationManagedSessionMarker const& marker, Owner const& owner, Purpose purpose) {
    return marker.run_id == owner.run_id && marker.step_id == owner.step_id && marker.attempt == owner.attempt &&
           marker.purpose == managed_session_purpose_text(purpose);
}

}  // namespace

// False means that there is no marker or that the store released nothing; a foreign or settled
// marker is an error. The function takes no lifecycle claim, so callers must hold it, as both
// callers below do.
std::expected<bool, std::string> release_exact_unmaterialized_managed_session(AppState& state,
                                                                              std::string const& session_id,
                                                                              Owner const& owner, Purpose purpose) {
    auto marker = get_orchestration_managed_session_marker(*state.db, session_id);
    if (!marker) return std::unexpected(std::move(marker.error()));
    if (!*marker) return false;
    if (!marker_matches(**marker, owner, purpose))
        return std::unexpected(fmt::format(
            "Session {} durable reservation belongs to a different orchestration owner or purpose", session_id));
    TRY(validate_frozen_managed_session_purpose(state, owner, purpose));
    // A settled marker gives an error and not false, because false would read as if there had been
    // nothing to release.
    if ((*marker)->settled)
        return std::unexpected(
            fmt::format("Session {} durable reservation is already settled and cannot be released", session_id));
    auto released = orchestration::release_unmaterialized_orchestration_managed_session_exact(
        *state.db, session_id, owner.run_id, owner.step_id, owner.attempt, managed_session_purpose_text(purpose));
    if (!released) return std::unexpected(released.error().message());
    return *released;
}

std::expected<bool, std::string> orchestration_release_agent_session_reservation_inner(AppState& state,
                                                                                      std::string_view session_id,
                                                                                      Owner const& owner_in,
                                                                                      Purpose purpose) {
    std::string const id = TRY(normalized_session_id(session_id));
    Owner const owner = TRY(normalized_owner(owner_in));
    // The claim lives until the function returns and so covers the registry's work as well as the
    // durable release.
    session::SessionLifecycleClaim const claim = TRY(session::claim_session_lifecycle(state, id));
    // The lambda captures locals by reference and must not outlive this call. Without a registry
    // there is no in-memory generation to consult, and the durable release runs alone.
    auto durable = [&] { return release_exact_unmaterialized_managed_session(state, id, owner, purpose); };
    LiveOrchestrationAgentSessionRegistry* registry = live_registry(state);
    if (!registry) return durable();
    return registry->release_unclaimed_reservation(id, owner, purpose, durable);
}

std::expected<bool, std::string> release_unpublished_private_review_claim_inner(
    AppState& state, std::string_view session_id, OrchestrationAgentSessionSpawnClaim const& claim) {
    std::string const id = TRY(normalized_session_id(session_id));
    Handle const& generation = claim.state();
    // The null test comes first because the later operands dereference the handle. The claim must
    // still be armed and name an unpublished private review under this id; any mismatch gives the
    // same error.
    if (!generation || generation->session_id() != id || !claim.armed() || generation->published() ||
        generation->purpose() != Purpose::PrivateReview)
        return std::unexpected(fmt::format("Session {} is not the exact unpublished private-review claim", id));
    session::SessionLifecycleClaim const lifecycle = TRY(session::claim_session_lifecycle(state, id));
    bool const deleted =
        TRY(release_exact_unmaterialized_managed_session(state, id, generation->owner(), Purpose::PrivateReview));
    // Memory follows the store: when nothing was released, the generation is left as it is. The
    // handle is passed along with the id so that a different generation under that id is not
    // retired in its place.
    if (deleted) {
        if (LiveOrchestrationAgentSessionRegistry* registry = live_registry(state))
            registry->retire_if_same(id, generation);
        else
            generation->mark_settled();
    }
    return deleted;
}

// Works by id alone, with no comparison of owner or purpose, unlike the releases above. A failed
// store call leaves the registry untouched, while a missing registry is no error.
std::expected<void, std::string> settle_managed_orchestration_session_inner(AppState& state,
                                                                            std::string_view session_id) {
    std::string const id = TRY(normalized_session_id(session_id));
    auto settled = orchestration::settle_orchestration_managed_session(*state.db, id);
    if (!settled) return std::unexpected(settled.error().message());
    if (LiveOrchestrationAgentSessionRegistry* registry = live_registry(state)) registry->settle(id);
    return {};
}

}  // namespace ravel::orchestration_sessions
