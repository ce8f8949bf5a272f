// The life of an orchestration-owned agent session: the owner checks against
// the store, the reservation of its id (live generation and durable marker
// together), the hand-off of its turn's terminal, the exact close that
// settles its record, the settlement of failed and cancelled spawns, the stop
// that proves its processes gone before anything is settled, and the cancel
// of every managed session of a run. Every failure is one text.
//
// A reservation releases a marker of the same owner and purpose that a
// session which never materialized left (a completed private review's is
// settled instead). A reservation that never materialized is revoked in
// memory first, then its exact marker deleted under the session's lifecycle
// claim and the registry mutex, then retired. The close settles the durable
// record first, then clears the runtime maps, then retires the registry
// entry. The stop takes the worktree lifecycle guard, the session's teardown
// lock and, for a private review, the run's effect fence; it proves the
// processes gone before anything is settled, and removes a private review's
// snapshot through the review gates' removal, releasing its lease exactly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_types.h"
#include "orchestration/records.h"
#include "orchestration/sessions/registry.h"

namespace ravel::agents {
class AgentAdapter;
}

namespace ravel {
class TaskPool;
class PrivateReviewContextSource;
}

namespace ravel::orchestration_sessions {

using Owner = OrchestrationAgentSessionOwner;
using Purpose = OrchestrationManagedSessionPurpose;

// ---- owner checks ---------------------------------------------------------------

/// The owner's attempt when it is its step's latest. Errors: "Orchestration
/// step {} does not exist in run {}", "Orchestration session attempt {} is
/// stale for step {}; latest attempt is {}", the store's text.
std::expected<orchestration::OrchestrationStepAttempt, std::string> validate_latest_agent_session_owner(
    AppState& state, Owner const& owner);
/// The latest attempt, of a running run, in an active status.
std::expected<void, std::string> validate_agent_session_owner(AppState& state, Owner const& owner);
/// The run's duration deadline when the attempt is durably running, bound to
/// this session and admitted by the prompt budget.
std::expected<std::optional<std::int64_t>, std::string> validate_bound_agent_session_owner(
    AppState& state, std::string const& session_id, Owner const& owner);
/// The frozen node of the owner's step allows the purpose.
std::expected<void, std::string> validate_frozen_managed_session_purpose(AppState& state, Owner const& owner,
                                                                         Purpose purpose);

/// The frozen node of the owner's step allows the purpose, whatever its
/// latest attempt.
std::expected<void, std::string> validate_frozen_managed_session_purpose_contract(AppState& state, Owner const& owner,
                                                                                  Purpose purpose);

// ---- reservation -----------------------------------------------------------------

/// Reserves the session id for the owner and purpose in the registry and the
/// store, replaying an identical reservation. claim_held tells that the
/// caller already holds the session's lifecycle claim.
std::expected<Handle, std::string> reserve_managed_orchestration_session(AppState& state, std::string_view session_id,
                                                                         Owner const& owner, Purpose purpose,
                                                                         bool claim_held);

// ---- terminal hand-off --------------------------------------------------------------

/// What staging a turn's terminal left to do.
struct ManagedAgentTerminalStage {
    struct Unattested {
        std::string run_id;
        std::string step_id;
        std::int64_t attempt = 0;
        std::string diagnostic;
    };
    std::optional<Unattested> unattested;
    bool staged = false;
};

/// The adapter of an agent kind; null when none is registered.
using AgentAdapterLookup = std::function<std::shared_ptr<agents::AgentAdapter const>(agents::AgentId)>;
/// Success when the terminal's cost, or its absence, can be attested: a
/// reported cost must be finite and non-negative; an omitted one is refused
/// when the run caps cost or the agent claims to report it. Refusals carry
/// the unattested-usage prefix. Without a lookup the application's adapter
/// registry answers.
std::expected<void, std::string> validate_provider_cost_provenance(AppState& state, std::string const& run_id,
                                                                   agents::AgentId agent, std::optional<double> cost,
                                                                   AgentAdapterLookup const& adapters = {});
/// Stages the session's turn terminal as its durable attestation; a turn
/// that has not ended, or a session that is no managed agent turn, stages
/// nothing; usage that cannot be attested is returned, not written.
std::expected<ManagedAgentTerminalStage, std::string> stage_managed_agent_terminal_for_handoff(
    AppState& state, std::string const& session_id);
/// Terminalizes unattested usage under the run's effect fence (exclusive);
/// the appended events.
std::expected<std::vector<orchestration::OrchestrationEvent>, std::string> terminalize_managed_agent_terminal_stage(
    AppState& state, ManagedAgentTerminalStage const& stage);
/// Both; whether a terminal was staged.
std::expected<bool, std::string> stage_and_terminalize_managed_agent_terminal_for_handoff(
    AppState& state, std::string const& session_id);

// ---- close and settlement ------------------------------------------------------------

/// Hands the terminal off, closes the row and settles the marker in one store
/// transaction, then clears the runtime and retires the generation.
std::expected<void, std::string> close_and_settle_owned_session_record(AppState& state, std::string const& session_id,
                                                                       Handle const& handle);
/// Drops the session's mode, CLI session id, Codex multi-agent flag, shown
/// approvals and pending control requests; its summary stays as it is.
void clear_managed_session_runtime(AppState& state, std::string const& session_id);
/// Marks the summary closed and clears the runtime maps after the session's
/// durable close; cannot fail.
void clear_managed_session_runtime_after_durable_close(AppState& state, std::string const& session_id);
/// Whether the exact marker of the generation is settled.
std::expected<bool, std::string> exact_spawn_generation_is_settled(AppState& state, std::string const& session_id,
                                                                   Handle const& handle);
/// Settles the generation's exact marker (proven by a re-read) and retires it.
std::expected<void, std::string> settle_exact_spawn_generation(AppState& state, std::string const& session_id,
                                                               Handle const& handle);
std::expected<void, std::string> close_and_settle_cancelled_spawn(AppState& state, std::string_view session_id,
                                                                  OrchestrationAgentSessionSpawnClaim& claim);
std::expected<void, std::string> settle_failed_prepublication_spawn(AppState& state, std::string_view session_id,
                                                                    Handle const& handle);

// ---- release of unmaterialized reservations --------------------------------------------

/// Deletes the exact unsettled marker of a session that never materialized
/// (no session row, bound attempt or review execution names it); false when
/// there was no marker or nothing could be deleted. Errors: "Session {}
/// durable reservation belongs to a different orchestration owner or
/// purpose", the frozen purpose check's text, "Session {} durable
/// reservation is already settled and cannot be released", the store's text.
std::expected<bool, std::string> release_exact_unmaterialized_managed_session(AppState& state,
                                                                              std::string const& session_id,
                                                                              Owner const& owner, Purpose purpose);
/// Releases a reservation that was never claimed for spawning, under the
/// session's lifecycle claim: true when released, false when its spawn was
/// claimed or published.
std::expected<bool, std::string> orchestration_release_agent_session_reservation_inner(AppState& state,
                                                                                      std::string_view session_id,
                                                                                      Owner const& owner,
                                                                                      Purpose purpose);
/// Releases the marker of a private review whose spawn claim was never
/// published, retiring the claim's generation once the marker is gone.
std::expected<bool, std::string> release_unpublished_private_review_claim_inner(
    AppState& state, std::string_view session_id, OrchestrationAgentSessionSpawnClaim const& claim);
/// Settles the session's marker, then retires its registry entry.
std::expected<void, std::string> settle_managed_orchestration_session_inner(AppState& state,
                                                                            std::string_view session_id);

// ---- stop and run cancel ----------------------------------------------------------------

/// Stops the session's processes, proves them gone and settles its record
/// (a private review's through its review context); false when there was
/// nothing to stop or settle.
std::expected<bool, std::string> stop_published_process_inner(TaskPool& pool, AppState& state,
                                                              PrivateReviewContextSource* reviews,
                                                              std::string_view session_id);
/// Whether a cancelled generation's durable ownership ended exactly.
std::expected<bool, std::string> exact_cancelled_spawn_generation_is_durably_closed(AppState& state,
                                                                                   PrivateReviewContextSource* reviews,
                                                                                   std::string const& session_id,
                                                                                   Handle const& handle);
/// Default wait for one session's settlement during a run cancel.
inline constexpr std::chrono::milliseconds kRunCancelSettleLimit{5'000};
/// Stops every unsettled managed session of the run, one after another; the
/// number processed, or one joined failure report.
std::expected<std::size_t, std::string> cancel_orchestration_agent_sessions_for_run(
    TaskPool& pool, AppState& state, PrivateReviewContextSource* reviews, std::string_view run_id,
    std::chrono::milliseconds settle_limit = kRunCancelSettleLimit);

}  // namespace ravel::orchestration_sessions
