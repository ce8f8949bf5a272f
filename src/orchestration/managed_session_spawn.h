// The managed-spawn half of the orchestration session registry: how a
// session start that carries an orchestration owner is checked against the
// run's frozen plan, reserved, claimed for exactly one spawn, published and,
// after a failure, settled. Orchestration implements it; until it does, the
// application holds no registry and every managed start is refused.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_types.h"
#include "orchestration/managed_turn_capture.h"
#include "runtime/handoff_mutex.h"

namespace ravel {

class AppState;

/// The step attempt of an orchestration run that owns a managed session.
struct OrchestrationAgentSessionOwner {
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;

    bool operator==(OrchestrationAgentSessionOwner const&) const = default;
};

/// Why orchestration runs a session.
enum class OrchestrationManagedSessionPurpose { WorkspaceMaterialization, AgentTurn, PrivateReview };

/// "workspace_materialization", "agent_turn", "private_review".
std::string_view managed_session_purpose_text(OrchestrationManagedSessionPurpose purpose);

/// The Claude Code policy a managed session's init reported, as orchestration
/// recorded it: still awaited, attested, or rejected with a reason.
struct ManagedClaudePolicyAttestation {
    enum class Kind { Pending, Attested, Rejected };
    Kind kind = Kind::Pending;
    std::string rejection;
};

/// The shared state of one reserved managed session (one generation: a later
/// reservation of the same id is a new state, compared by identity): its
/// owner and purpose, its teardown lock, its flags, the capture of its one
/// managed turn and its Claude policy attestation. Every change of a flag,
/// the turn's terminal or the attestation wakes the state's waiters.
class OrchestrationAgentSessionState {
public:
    explicit OrchestrationAgentSessionState(std::string session_id) : session_id_(std::move(session_id)) {}
    OrchestrationAgentSessionState(std::string session_id, OrchestrationAgentSessionOwner owner,
                                   OrchestrationManagedSessionPurpose purpose)
        : session_id_(std::move(session_id)), owner_(std::move(owner)), purpose_(purpose) {}

    std::string const& session_id() const { return session_id_; }
    OrchestrationAgentSessionOwner const& owner() const { return owner_; }
    OrchestrationManagedSessionPurpose purpose() const { return purpose_; }
    /// The session's teardown lock: held for its publication, its prompt
    /// dispatch, an interrupt, a tool-permission lease and its stop.
    HandoffMutex& lock() { return lock_; }

    bool published() const;
    void mark_published();
    /// Cancel requested (by a run cancel, a dropped spawn claim or a policy
    /// rejection).
    bool cancelled() const;
    void mark_cancelled();
    bool claim_released() const;
    /// Raises the claim-released and cancel-requested flags and wakes every waiter.
    void release_claim();
    /// Waits until a claim was released, at most until the deadline.
    bool wait_for_claim_release(std::chrono::steady_clock::time_point deadline) const;
    /// Takes the one spawn claim; false when it was taken before.
    bool try_claim();
    /// Whether the one spawn claim was taken.
    bool spawn_claimed() const;
    bool frozen_policy_configured() const;
    void mark_frozen_policy_configured();
    bool settled() const;
    /// Raises the settled flag and wakes every waiter.
    void mark_settled();
    /// Waits without limit until cancellation is requested.
    void wait_for_cancellation() const;
    /// Waits until the state is settled, at most until the deadline.
    bool wait_for_settlement(std::chrono::steady_clock::time_point deadline) const;

    /// Runs f on the turn capture under the capture's own lock.
    template <class F>
    decltype(auto) with_capture(F&& f) {
        std::lock_guard lock(capture_mutex_);
        return f(capture_);
    }
    /// Waits until the turn's terminal is recorded, at most until the deadline.
    bool wait_for_terminal(std::chrono::steady_clock::time_point deadline);
    /// Wakes every waiter after a change made through with_capture.
    void notify_changed();

    ManagedClaudePolicyAttestation policy_attestation() const;
    /// Records the first outcome, or accepts the same outcome again; false
    /// (the first outcome kept) for a different one. Wakes every waiter.
    bool record_policy_attestation(ManagedClaudePolicyAttestation const& attestation);
    /// Waits until the attestation is no longer pending or the generation was
    /// revoked or retired, at most until the deadline.
    ManagedClaudePolicyAttestation wait_for_policy_attestation(std::chrono::steady_clock::time_point deadline) const;

private:
    std::string session_id_;
    OrchestrationAgentSessionOwner owner_;
    OrchestrationManagedSessionPurpose purpose_ = OrchestrationManagedSessionPurpose::AgentTurn;
    HandoffMutex lock_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool published_ = false;
    bool cancelled_ = false;
    bool claim_released_ = false;
    bool claimed_ = false;
    bool policy_configured_ = false;
    bool settled_ = false;
    ManagedClaudePolicyAttestation attestation_;
    std::mutex capture_mutex_;
    OrchestrationAgentTurnCapture capture_;
};

/// Permission for exactly one spawn of a reserved session. Dropping it while
/// armed releases the claim on its state; disarming (publication, or a
/// teardown that left the state to recovery) consumes it.
class OrchestrationAgentSessionSpawnClaim {
public:
    explicit OrchestrationAgentSessionSpawnClaim(std::shared_ptr<OrchestrationAgentSessionState> state)
        : state_(std::move(state)) {}
    OrchestrationAgentSessionSpawnClaim(OrchestrationAgentSessionSpawnClaim&& other) noexcept;
    OrchestrationAgentSessionSpawnClaim& operator=(OrchestrationAgentSessionSpawnClaim&& other) noexcept;
    OrchestrationAgentSessionSpawnClaim(OrchestrationAgentSessionSpawnClaim const&) = delete;
    OrchestrationAgentSessionSpawnClaim& operator=(OrchestrationAgentSessionSpawnClaim const&) = delete;
    ~OrchestrationAgentSessionSpawnClaim();

    std::shared_ptr<OrchestrationAgentSessionState> const& state() const { return state_; }
    bool armed() const { return state_ && !disarmed_; }
    void disarm() { disarmed_ = true; }

private:
    std::shared_ptr<OrchestrationAgentSessionState> state_;
    bool disarmed_ = false;
};

/// What a spawn is compared with against the run's frozen node.
struct FrozenSpawnRequest {
    std::string project_path;
    agents::AgentId agent = agents::AgentId::ClaudeCode;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    bool effort_explicit = false;  ///< effort or targetEffortOverride was given
    std::string isolation;         ///< the isolation argument, "shared" when absent
};

/// A frozen node's agent runtime as orchestration loaded it.
class FrozenAgentSessionRuntime {
public:
    virtual ~FrozenAgentSessionRuntime() = default;
    /// Nothing, or why the spawn differs from the frozen node.
    virtual std::expected<void, std::string> validate_spawn(FrozenSpawnRequest const& request) const = 0;
};

using FrozenRuntimeResult = std::expected<std::shared_ptr<FrozenAgentSessionRuntime const>, std::string>;

/// The registry operations of a managed start. Every default refuses (or, for
/// holds_session, knows no session), so that an implementation only serves
/// what it has.
class ManagedSessionSpawnRegistry {
public:
    virtual ~ManagedSessionSpawnRegistry() = default;

    /// True when the registry keeps the session (reserved, spawning or published).
    virtual bool holds_session(std::string const& session_id);
    /// Refuses ids that orchestration reserved unless the exact owner comes with them.
    virtual std::expected<void, std::string> validate_create_session_orchestration_boundary(
        AppState& state, std::string const& session_id, std::optional<OrchestrationAgentSessionOwner> const& owner,
        std::optional<OrchestrationManagedSessionPurpose> purpose);
    virtual FrozenRuntimeResult load_frozen_agent_session_runtime_for_purpose(
        AppState& state, OrchestrationAgentSessionOwner const& owner, OrchestrationManagedSessionPurpose purpose);
    /// Reserves the id for the owner; the reservation is the start's exact token.
    virtual std::expected<std::shared_ptr<OrchestrationAgentSessionState>, std::string>
    reserve_managed_orchestration_session_inner(AppState& state, OrchestrationAgentSessionOwner const& owner,
                                                std::string const& session_id,
                                                OrchestrationManagedSessionPurpose purpose);
    /// The claim, none when no reservation exists, or an error text.
    virtual std::expected<std::optional<OrchestrationAgentSessionSpawnClaim>, std::string> claim_for_spawn(
        std::string const& session_id, OrchestrationAgentSessionOwner const& owner);
    virtual FrozenRuntimeResult load_frozen_spawn_session_runtime(AppState& state,
                                                                  OrchestrationAgentSessionSpawnClaim const& claim);
    /// Settles a spawn that failed before publication, after proving that no
    /// row and no live materialisation of the session remain.
    virtual std::expected<void, std::string> settle_failed_prepublication_spawn_for_spawn_inner(
        AppState& state, std::string const& session_id,
        std::shared_ptr<OrchestrationAgentSessionState> const& reservation);
    /// Closes and settles a published spawn whose run was cancelled.
    virtual std::expected<void, std::string> close_and_settle_cancelled_spawn_for_spawn_inner(
        AppState& state, std::string const& session_id, OrchestrationAgentSessionSpawnClaim& claim);
};

/// "Orchestration session registry is unavailable".
inline constexpr std::string_view kOrchestrationRegistryUnavailable = "Orchestration session registry is unavailable";

/// The application's registry, or null while orchestration serves none.
ManagedSessionSpawnRegistry* managed_spawn_registry(AppState& state);

// The entry points session code calls: the registry's answer, or without a
// registry the refusal (a start with an owner) or the durable-marker check.

std::expected<void, std::string> validate_create_session_orchestration_boundary(
    AppState& state, std::string const& session_id, std::optional<OrchestrationAgentSessionOwner> const& owner,
    std::optional<OrchestrationManagedSessionPurpose> purpose);
FrozenRuntimeResult load_frozen_agent_session_runtime_for_purpose(AppState& state,
                                                                  OrchestrationAgentSessionOwner const& owner,
                                                                  OrchestrationManagedSessionPurpose purpose);
std::expected<void, std::string> validate_frozen_agent_spawn(FrozenAgentSessionRuntime const& runtime,
                                                             FrozenSpawnRequest const& request);

}  // namespace ravel
