/*
 * Implements the shared state of one managed session, the move-only claim that permits its spawn,
 * and the answers given when no registry serves orchestration. The state's flags and its policy
 * attestation are guarded by mutex_, and threads sleep on changed_ until a value they watch is
 * set, while the turn capture has a mutex of its own. A claim dropped while armed raises flags on
 * the state, which ends the waits for cancellation and claim release. The entry points at the end
 * ask the registry held by AppState and, when there is none, refuse or check the durable marker.
 */
#include "orchestration/managed_session_spawn.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "core/uuid_text.h"
#include "json/record.h"
#include "orchestration/agent_session_registry.h"
#include "orchestration/managed_session_owner_json.h"
#include "storage/orchestration_ownership.h"

namespace ravel {

template <>
struct json::RecordSpec<OrchestrationAgentSessionOwner> {
    using S = OrchestrationAgentSessionOwner;
    static constexpr std::string_view name = "OrchestrationAgentSessionOwner";
    static constexpr bool allow_array = true;
    // The order is part of the format, because the array form is read by position: ["r1", "s1", 2]
    // gives run_id "r1", step_id "s1" and attempt 2. Reordering these lines would change what such
    // an array means.
    static constexpr FieldSpec fields[] = {
        required<&S::run_id>("runId"),
        required<&S::step_id>("stepId"),
        required<&S::attempt>("attempt"),
    };
};

}  // namespace ravel

RAVEL_JSON_DEFINE_RECORD(ravel::OrchestrationAgentSessionOwner)

namespace ravel {

namespace {

// Returns the bare std::unexpected rather than a full result, so that this one helper converts to
// every std::expected with a string error, whatever its value type.
std::unexpected<std::string> registry_unavailable() {
    return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
}

}  // namespace

std::string_view managed_session_purpose_text(OrchestrationManagedSessionPurpose purpose) {
    static constexpr std::array<std::string_view, 3> kTexts = {"workspace_materialization", "agent_turn",
                                                               "private_review"};
    // The enumerator's value is the index, so the table must follow the enum's declaration order:
    // AgentTurn is 1 and gives "agent_turn". There is no range check, so a new purpose needs its
    // text here as well.
    return kTexts[static_cast<std::size_t>(purpose)];
}

// ---- the reservation state --------------------------------------------------

bool OrchestrationAgentSessionState::published() const {
    std::lock_guard lock(mutex_);
    return published_;
}

// No wait in this class tests published_, so raising it needs no notification.
void OrchestrationAgentSessionState::mark_published() {
    std::lock_guard lock(mutex_);
    published_ = true;
}

bool OrchestrationAgentSessionState::cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

void OrchestrationAgentSessionState::mark_cancelled() {
    {
        // The flag changes under the mutex so that a waiter cannot test it, find it false and then
        // miss the wake-up before it sleeps. The notification follows the unlock, so a woken
        // thread need not block on a mutex still held here.
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool OrchestrationAgentSessionState::claim_released() const {
    std::lock_guard lock(mutex_);
    return claim_released_;
}

// Raises both flags in one critical section, so a thread that sees the claim released also finds
// the session cancelled. Threads in wait_for_cancellation and wait_for_policy_attestation
// therefore wake as well.
void OrchestrationAgentSessionState::release_claim() {
    {
        std::lock_guard lock(mutex_);
        claim_released_ = true;
        cancelled_ = true;
    }
    changed_.notify_all();
}

bool OrchestrationAgentSessionState::wait_for_claim_release(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // Yields the flag's value when the wait ends, so false means the deadline passed without a
    // release. A deadline already in the past just reports the current flag.
    return changed_.wait_until(lock, deadline, [this] { return claim_released_; });
}

// Test and set share one lock, so of two concurrent callers only one gets true. Nothing clears
// claimed_, not even release_claim, so a released state cannot be claimed a second time.
bool OrchestrationAgentSessionState::try_claim() {
    std::lock_guard lock(mutex_);
    if (claimed_) return false;
    claimed_ = true;
    return true;
}

bool OrchestrationAgentSessionState::spawn_claimed() const {
    std::lock_guard lock(mutex_);
    return claimed_;
}

bool OrchestrationAgentSessionState::frozen_policy_configured() const {
    std::lock_guard lock(mutex_);
    return policy_configured_;
}

void OrchestrationAgentSessionState::mark_frozen_policy_configured() {
    std::lock_guard lock(mutex_);
    policy_configured_ = true;
}

bool OrchestrationAgentSessionState::settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
}

void OrchestrationAgentSessionState::mark_settled() {
    {
        std::lock_guard lock(mutex_);
        settled_ = true;
    }
    changed_.notify_all();
}

void OrchestrationAgentSessionState::wait_for_cancellation() const {
    std::unique_lock lock(mutex_);
    // Only cancellation ends this wait; settling the state wakes the thread, but it goes back to
    // sleep.
    changed_.wait(lock, [this] { return cancelled_; });
}

bool OrchestrationAgentSessionState::wait_for_settlement(std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [this] { return settled_; });
}

bool OrchestrationAgentSessionState::wait_for_terminal(std::chrono::steady_clock::time_point deadline) {
    // The capture is read under the state's mutex, and every change of it
    // notifies under that mutex, so a terminal recorded between the check
    // and the wait still ends the wait.
    std::unique_lock lock(mutex_);
    // The lock order is mutex_ first, then capture_mutex_. A callback given to with_capture
    // already holds the second, so it must not call notify_changed or another method that takes
    // mutex_, or the two threads could deadlock.
    return changed_.wait_until(lock, deadline, [this] {
        std::lock_guard capture(capture_mutex_);
        return capture_.terminal().has_value();
    });
}

// The empty critical section is needed: a waiter that tested the capture just before the change
// still holds mutex_ until it sleeps, so taking the mutex once ensures that the notification
// reaches it. Call this after with_capture has returned.
void OrchestrationAgentSessionState::notify_changed() {
    { std::lock_guard lock(mutex_); }
    changed_.notify_all();
}

// Returns a copy, so the caller can read the rejection text after the lock is gone.
ManagedClaudePolicyAttestation OrchestrationAgentSessionState::policy_attestation() const {
    std::lock_guard lock(mutex_);
    return attestation_;
}

// The first outcome wins. After Rejected with "x", recording Rejected with "x" again returns true,
// while Attested, or Rejected with "y", returns false and leaves the stored value alone.
bool OrchestrationAgentSessionState::record_policy_attestation(ManagedClaudePolicyAttestation const& attestation) {
    bool consistent = true;
    {
        std::lock_guard lock(mutex_);
        if (attestation_.kind == ManagedClaudePolicyAttestation::Kind::Pending)
            attestation_ = attestation;
        else
            consistent = attestation_.kind == attestation.kind && attestation_.rejection == attestation.rejection;
    }
    changed_.notify_all();
    return consistent;
}

ManagedClaudePolicyAttestation OrchestrationAgentSessionState::wait_for_policy_attestation(
    std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mutex_);
    // Cancellation and settlement also end the wait, since an outcome may then never come. The
    // result can thus still be Pending, after either of them or at the deadline, and the caller
    // must handle that.
    changed_.wait_until(lock, deadline,
                        [this] {
                            return attestation_.kind != ManagedClaudePolicyAttestation::Kind::Pending || cancelled_ ||
                                   settled_;
                        });
    return attestation_;
}

// ---- the spawn claim ----------------------------------------------------------

OrchestrationAgentSessionSpawnClaim::OrchestrationAgentSessionSpawnClaim(
    OrchestrationAgentSessionSpawnClaim&& other) noexcept
    : state_(std::move(other.state_)), disarmed_(other.disarmed_) {
    // Marks the source as disarmed, so its destructor leaves the state alone and the claim has one
    // holder.
    other.disarmed_ = true;
}

OrchestrationAgentSessionSpawnClaim& OrchestrationAgentSessionSpawnClaim::operator=(
    OrchestrationAgentSessionSpawnClaim&& other) noexcept {
    if (this != &other) {
        // The claim held so far is released before it is overwritten, otherwise its waiters would
        // never hear that it was dropped. The self-assignment test above keeps a claim from
        // releasing itself.
        if (armed()) state_->release_claim();
        state_ = std::move(other.state_);
        disarmed_ = other.disarmed_;
        other.disarmed_ = true;
    }
    return *this;
}

OrchestrationAgentSessionSpawnClaim::~OrchestrationAgentSessionSpawnClaim() {
    // Covers every early return of a spawn: unless the claim was disarmed or moved away, the state
    // ends up released and cancelled.
    if (armed()) state_->release_claim();
}

// ---- the refusing defaults ------------------------------------------------------

bool ManagedSessionSpawnRegistry::holds_session(std::string const&) { return false; }

std::expected<void, std::string> ManagedSessionSpawnRegistry::validate_create_session_orchestration_boundary(
    AppState& state, std::string const& session_id, std::optional<OrchestrationAgentSessionOwner> const& owner,
    std::optional<OrchestrationManagedSessionPurpose>) {
    // A start with an owner is refused before the database is looked at, since only a real
    // registry could check that owner.
    if (owner) return registry_unavailable();
    // Without a registry nothing is reserved in memory; the durable marker
    // still keeps a managed id out of the generic path.
    if (!state.db) return {};
    auto managed = is_orchestration_managed_session_id(*state.db, session_id);
    // A failed lookup is returned as an error and not read as "unmanaged", so a storage fault
    // cannot let a reserved id through.
    if (!managed) return std::unexpected(std::move(managed.error()));
    if (*managed)
        return std::unexpected(fmt::format(
            "Session {} is reserved for managed orchestration and cannot be created through the generic session "
            "lifecycle",
            session_id));
    return {};
}

FrozenRuntimeResult ManagedSessionSpawnRegistry::load_frozen_agent_session_runtime_for_purpose(
    AppState&, OrchestrationAgentSessionOwner const&, OrchestrationManagedSessionPurpose) {
    return registry_unavailable();
}

std::expected<std::shared_ptr<OrchestrationAgentSessionState>, std::string>
ManagedSessionSpawnRegistry::reserve_managed_orchestration_session_inner(AppState&,
                                                                         OrchestrationAgentSessionOwner const&,
                                                                         std::string const&,
                                                                         OrchestrationManagedSessionPurpose) {
    return registry_unavailable();
}

// Answers with an error and not with an empty optional, which would mean that the registry works
// but has no such reservation.
std::expected<std::optional<OrchestrationAgentSessionSpawnClaim>, std::string>
ManagedSessionSpawnRegistry::claim_for_spawn(std::string const&, OrchestrationAgentSessionOwner const&) {
    return registry_unavailable();
}

FrozenRuntimeResult ManagedSessionSpawnRegistry::load_frozen_spawn_session_runtime(
    AppState&, OrchestrationAgentSessionSpawnClaim const&) {
    return registry_unavailable();
}

std::expected<void, std::string> ManagedSessionSpawnRegistry::settle_failed_prepublication_spawn_for_spawn_inner(
    AppState&, std::string const&, std::shared_ptr<OrchestrationAgentSessionState> const&) {
    return registry_unavailable();
}

// The claim is left untouched, so if it was armed it stays so, and its destructor still releases
// the state.
std::expected<void, std::string> ManagedSessionSpawnRegistry::close_and_settle_cancelled_spawn_for_spawn_inner(
    AppState&, std::string const&, OrchestrationAgentSessionSpawnClaim&) {
    return registry_unavailable();
}

// ---- what agent runtimes ask of the registry ---------------------------------

std::expected<void, std::string> OrchestrationAgentSessionRegistry::record_managed_claude_policy_attestation(
    std::string const&, std::optional<std::string>) {
    return registry_unavailable();
}

// Blank input and malformed input get different errors. The lookup uses the canonical form instead
// of the caller's text, and false means a well-formed id that the registry does not hold.
std::expected<bool, std::string> OrchestrationAgentSessionRegistry::is_orchestration_agent_session(
    std::string const& session_id) {
    std::string_view const trimmed = trim(session_id);
    if (trimmed.empty()) return std::unexpected(std::string("Orchestration sessionId cannot be empty"));
    auto canonical = canonical_uuid(trimmed);
    if (!canonical) return std::unexpected(std::string("Orchestration sessionId must be a valid UUID"));
    return holds_session(*canonical);
}

std::expected<bool, std::string> OrchestrationAgentSessionRegistry::fail_managed_claude_policy_rejection(
    std::string const&, std::string const&) {
    return registry_unavailable();
}

std::expected<void, std::string>
OrchestrationAgentSessionRegistry::stage_and_terminalize_managed_agent_terminal_for_handoff(AppState&,
                                                                                          std::string const&) {
    return registry_unavailable();
}

// ---- the entry points -------------------------------------------------------------

ManagedSessionSpawnRegistry* managed_spawn_registry(AppState& state) {
    return state.orchestration_agent_sessions.get();
}

std::expected<void, std::string> validate_create_session_orchestration_boundary(
    AppState& state, std::string const& session_id, std::optional<OrchestrationAgentSessionOwner> const& owner,
    std::optional<OrchestrationManagedSessionPurpose> purpose) {
    if (auto* registry = managed_spawn_registry(state))
        return registry->validate_create_session_orchestration_boundary(state, session_id, owner, purpose);
    // A plain base object holds no sessions, so calling it runs the default check above, and the
    // marker rule stays in one place.
    ManagedSessionSpawnRegistry none;
    return none.validate_create_session_orchestration_boundary(state, session_id, owner, purpose);
}

FrozenRuntimeResult load_frozen_agent_session_runtime_for_purpose(AppState& state,
                                                                  OrchestrationAgentSessionOwner const& owner,
                                                                  OrchestrationManagedSessionPurpose purpose) {
    if (auto* registry = managed_spawn_registry(state))
        return registry->load_frozen_agent_session_runtime_for_purpose(state, owner, purpose);
    return registry_unavailable();
}

// Takes the runtime by reference, so the caller must already have handled a failed load and a null
// pointer.
std::expected<void, std::string> validate_frozen_agent_spawn(FrozenAgentSessionRuntime const& runtime,
                                                             FrozenSpawnRequest const& request) {
    return runtime.validate_spawn(request);
}

}  // namespace ravel
