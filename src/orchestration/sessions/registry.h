// The application's registry of orchestration-owned agent sessions: one live
// state (generation) per normalised session id behind one mutex, reserved
// together with its durable marker, claimed for exactly one spawn, and
// settled or retired by identity. Its refusals are the texts every managed
// routine passes on unchanged.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orchestration/agent_session_registry.h"

namespace ravel::orchestration_sessions {

using Handle = std::shared_ptr<OrchestrationAgentSessionState>;

/// What a stop reads of a live entry.
struct LiveTeardownContext {
    bool published = false;
    Handle handle;  ///< its lock() is the teardown lock
};

/// The live registry. The session lifecycle routines (reservation, close,
/// spawn settlement, stop) are served by the functions of this folder; the
/// methods here only read and change the map and the states.
class LiveOrchestrationAgentSessionRegistry final : public OrchestrationAgentSessionRegistry {
public:
    /// The validation run under the registry lock after the new state is
    /// inserted (the store's reservation is its last step); a text refuses.
    using ReservationValidation = std::function<std::expected<void, std::string>()>;

    /// Reserves a new generation, or answers (true, handle) for an identical
    /// live reservation. Errors: "Session {} already has a different
    /// orchestration owner", "Orchestration attempt {}/{}/{} already owns
    /// active session {} for purpose {}", the validation's text.
    std::expected<std::pair<bool, Handle>, std::string> reserve_generation_with_validation(
        std::string_view session_id, OrchestrationAgentSessionOwner const& owner,
        OrchestrationManagedSessionPurpose purpose, ReservationValidation const& validate);
    /// The unsettled entry of exactly this owner and purpose; none when the id
    /// is unknown; "Session {} already has a different orchestration owner".
    std::expected<std::optional<Handle>, std::string> exact_reservation(std::string_view session_id,
                                                                        OrchestrationAgentSessionOwner const& owner,
                                                                        OrchestrationManagedSessionPurpose purpose);
    /// The entry's state, if any (the id already normalised).
    std::optional<Handle> current(std::string const& session_id);
    /// Removes the entry if present and marks it settled.
    void settle(std::string const& session_id);
    /// Removes the entry only if it is this state; marks the handle settled
    /// in any case. True when it removed the entry.
    bool retire_if_same(std::string const& session_id, Handle const& handle);
    /// The teardown lock holder of the owner's live, uncancelled agent-turn entry.
    std::expected<Handle, std::string> live_owner_teardown(std::string_view session_id,
                                                           OrchestrationAgentSessionOwner const& owner);
    /// As live_owner_teardown, also while cancellation is in progress.
    std::expected<Handle, std::string> owner_teardown_for_close(std::string_view session_id,
                                                                OrchestrationAgentSessionOwner const& owner);
    /// Success for the owner's live, uncancelled agent-turn entry.
    std::expected<void, std::string> validate_live_owner(std::string_view session_id,
                                                         OrchestrationAgentSessionOwner const& owner);
    /// As validate_live_owner, and the frozen provider policy was applied.
    std::expected<void, std::string> validate_configured_owner(std::string_view session_id,
                                                               OrchestrationAgentSessionOwner const& owner);
    /// None without an entry.
    std::expected<std::optional<LiveTeardownContext>, std::string> live_teardown_context(std::string_view session_id);
    /// The run's unsettled entries, by session id.
    std::expected<std::vector<std::pair<std::string, Handle>>, std::string> entries_for_run(std::string_view run_id);
    std::expected<void, std::string> mark_frozen_policy_configured(std::string_view session_id,
                                                                   OrchestrationAgentSessionOwner const& owner);
    /// Marks the owner's managed turn dispatched (once).
    std::expected<void, std::string> begin_attested_turn(std::string_view session_id,
                                                         OrchestrationAgentSessionOwner const& owner);
    /// Records the dispatch failure as the turn's terminal and wakes its waiters.
    std::expected<void, std::string> fail_attested_turn_dispatch(std::string_view session_id,
                                                                 OrchestrationAgentSessionOwner const& owner,
                                                                 std::string_view error);
    /// The durable half of a release, run under the registry lock when the
    /// registry holds the generation; true when it deleted the marker.
    using DurableRelease = std::function<std::expected<bool, std::string>()>;
    /// Releases the never-claimed, unpublished generation of exactly this
    /// (normalised) owner and purpose: revokes it, runs the durable release
    /// while still holding the lock and retires it once the marker is gone.
    /// Without an entry the durable release runs after the lock is released.
    /// False for a claimed or published generation. Errors: "Session {}
    /// reservation belongs to a different orchestration owner or purpose",
    /// "Session {} acquired durable materialization and its reservation
    /// cannot be released", the durable release's text.
    std::expected<bool, std::string> release_unclaimed_reservation(std::string const& session_id,
                                                                   OrchestrationAgentSessionOwner const& owner,
                                                                   OrchestrationManagedSessionPurpose purpose,
                                                                   DurableRelease const& durable);
    /// The Claude policy attestation of the live entry.
    std::expected<ManagedClaudePolicyAttestation, std::string> managed_claude_policy_snapshot(
        std::string const& session_id);
    /// Success when attested; "Managed Claude policy attestation is pending",
    /// "Managed Claude policy attestation was rejected: {}".
    std::expected<void, std::string> require_managed_claude_policy_attested(std::string const& session_id);

    // The seam session creation and the agent runtimes call.
    bool holds_session(std::string const& session_id) override;
    std::expected<std::optional<OrchestrationAgentSessionSpawnClaim>, std::string> claim_for_spawn(
        std::string const& session_id, OrchestrationAgentSessionOwner const& owner) override;
    std::expected<void, std::string> record_managed_claude_policy_attestation(
        std::string const& session_id, std::optional<std::string> rejection) override;
    std::expected<bool, std::string> fail_managed_claude_policy_rejection(std::string const& session_id,
                                                                          std::string const& reason) override;
    std::expected<std::shared_ptr<OrchestrationAgentSessionState>, std::string>
    reserve_managed_orchestration_session_inner(AppState& state, OrchestrationAgentSessionOwner const& owner,
                                                std::string const& session_id,
                                                OrchestrationManagedSessionPurpose purpose) override;
    std::expected<void, std::string> settle_failed_prepublication_spawn_for_spawn_inner(
        AppState& state, std::string const& session_id,
        std::shared_ptr<OrchestrationAgentSessionState> const& reservation) override;
    std::expected<void, std::string> close_and_settle_cancelled_spawn_for_spawn_inner(
        AppState& state, std::string const& session_id, OrchestrationAgentSessionSpawnClaim& claim) override;
    std::expected<void, std::string> stage_and_terminalize_managed_agent_terminal_for_handoff(
        AppState& state, std::string const& session_id) override;
    FrozenRuntimeResult load_frozen_agent_session_runtime_for_purpose(AppState& state,
                                                                      OrchestrationAgentSessionOwner const& owner,
                                                                      OrchestrationManagedSessionPurpose purpose) override;
    FrozenRuntimeResult load_frozen_spawn_session_runtime(AppState& state,
                                                          OrchestrationAgentSessionSpawnClaim const& claim) override;
    /// A session start with a managed owner passes only with the exact
    /// unsettled durable marker of that owner and purpose; one without an
    /// owner is refused where the id is reserved for orchestration.
    std::expected<void, std::string> validate_create_session_orchestration_boundary(
        AppState& state, std::string const& session_id, std::optional<OrchestrationAgentSessionOwner> const& owner,
        std::optional<OrchestrationManagedSessionPurpose> purpose) override;

private:
    // The entry of an owner, checked as live_owner_teardown and its kin do.
    enum class LiveCheck { Teardown, Close, Validate, Configured };
    // The entry of exactly this owner: "Session {} is not owned by the
    // orchestrator", "Session {} is owned by a different orchestration attempt".
    std::expected<Handle, std::string> owned_entry(std::string_view session_id,
                                                   OrchestrationAgentSessionOwner const& owner);
    std::expected<Handle, std::string> live_owner_entry(std::string_view session_id,
                                                        OrchestrationAgentSessionOwner const& owner, LiveCheck check);

    std::mutex mutex_;
    std::unordered_map<std::string, Handle> entries_;
};

/// The application's live registry, or null while none is installed.
LiveOrchestrationAgentSessionRegistry* live_registry(AppState& state);

}  // namespace ravel::orchestration_sessions
