/*
 * Runs a private review from snapshot to verdict: an agent is started in a snapshot of the source
 * commit, made read-only, given one prompt and watched until its turn ends. The dispatch request
 * carries the shared state, and the helpers change its claim, guard and published flag as the
 * reviewer goes live. Errors fall into two groups, before and after the provider may have received
 * the prompt, because the later ones count as possible usage. Dispatch doesn't stop a published
 * reviewer, even when it fails; stop_published_reviewer does that as a separate step.
 */
#include "orchestration/sessions/private_reviewer.h"

#include <chrono>
#include <future>

#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "agents/registry.h"
#include "agents/session_config.h"
#include "app_state/app_state.h"
#include "core/random.h"
#include "orchestration/gates/review_gate_events.h"
#include "orchestration/gates/review_gate_prompt.h"
#include "orchestration/rules/retry.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/sessions/registry.h"
#include "orchestration/store/managed_sessions.h"
#include "orchestration/store/review_executions.h"
#include "orchestration/store/runs.h"
#include "orchestration/values.h"
#include "runtime/own_task.h"
#include "session/agent_teardown.h"
#include "session/session_lifecycle.h"
#include "shell/command_registry.h"
#include "storage/database.h"

namespace ravel::orchestration_sessions {

namespace orch = ravel::orchestration;

namespace {

using steady = std::chrono::steady_clock;
using Outcome = std::expected<orch::OrchestrationReviewGateResult, std::string>;

// How often a wait looks at the run's cancellation of the review.
inline constexpr auto kCancelPoll = std::chrono::milliseconds(20);

// The task's outcome, or none when the review was cancelled first. The task
// runs on to its end either way.
template <class R>
std::optional<std::expected<R, std::string>> unless_cancelled(OwnTaskFuture<R>& future, Handle const& generation) {
    // Cancellation is looked at only when a wait of one poll interval ends without a result, so a
    // task that is already finished wins over a cancellation. The generation is used unchecked and
    // must not be null.
    while (future.wait_for(kCancelPoll) != std::future_status::ready)
        if (generation->cancelled()) return std::nullopt;
    return join_own_task(future);
}

// Both paths point at the snapshot, so the reviewer works on the files copied for this review.
// Model and effort come from the frozen runtime in the request.
agents::SessionConfig reviewer_config(orch::PrivateReviewDispatch const& request) {
    agents::SessionConfig config;
    config.session_id = request.session_id;
    config.project_path = request.snapshot.snapshot_path;
    config.workspace_path = request.snapshot.snapshot_path;
    config.session_name = "Orchestration review";
    config.model = request.runtime.model;
    config.instructions = std::string(kReviewerSystemPrompt);
    config.effort = request.runtime.effort;
    config.exact_resume = false;
    config.no_internal_tools = true;
    config.isolated_workspace = true;
    config.response_only = false;
    return config;
}

// Makes the live reviewer read-only: a Codex reviewer gets the read-only
// sandbox without approvals or network and plan mode; every reviewer is
// recorded in plan mode.
std::expected<void, std::string> configure_review_session_read_only(AppState& state, std::string const& session_id,
                                                                    agents::AgentId agent) {
    if (agent == agents::AgentId::Codex) {
        // The lock is held across both calls below, so the handle can't be removed from the map
        // between setting the policy and setting plan mode.
        auto handles = state.process_handles.lock();
        auto it = handles->find(session_id);
        // A missing process is an error, since going on would leave the reviewer without its
        // restrictions.
        if (it == handles->end() || !it->second)
            return std::unexpected(std::string("Private review process is unavailable"));
        agents::CodexSessionPolicy const policy{agents::CodexSandbox::ReadOnly, agents::CodexApproval::Never, false};
        if (auto applied = it->second->set_codex_policy(policy); !applied)
            return std::unexpected(fmt::format("Cannot apply read-only Codex policy: {}", applied.error().message()));
        if (auto plan = it->second->set_codex_plan_mode(true); !plan)
            return std::unexpected(fmt::format("Cannot enable Codex review plan mode: {}", plan.error().message()));
    }
    // The lock on the process handles ended with the block above, so the two locks are not held
    // together here.
    state.session_modes.lock()->insert_or_assign(session_id, agents::SessionMode::Plan);
    return {};
}

// The reviewer, started in the snapshot and published as a live session.
std::expected<void, std::string> start_and_publish_reviewer(CommandContext const& app, AppState& state,
                                                            AgentAdapterLookup const& adapters,
                                                            orch::PrivateReviewDispatch& request) {
    // Held by value because it is still needed after the claim has been disarmed further down.
    Handle const generation = request.claim.state();
    if (!generation) return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
    agents::AgentId const agent = request.runtime.agent;
    auto adapter = adapters(agent);
    if (!adapter) return std::unexpected(fmt::format("{} adapter is not registered", agents::agent_id_text(agent)));

    // Runs as its own task so that a cancelled run needn't wait for it. The lambda captures the
    // adapter by value, as the task may go on after this function has returned.
    auto detecting = start_on_own_task(app.pool, [adapter] { return adapter->detect_binary(); });
    auto detected = unless_cancelled(detecting, generation);
    // The result has three layers, opened in order: empty means cancelled, then comes a failure of
    // the task itself, then the adapter's own error. Only after all three is the path read.
    if (!detected) return std::unexpected(std::string("Orchestration run was cancelled while the reviewer was starting"));
    if (!*detected) return std::unexpected(detected->error());
    if (!**detected) return std::unexpected((**detected).error().message());
    std::string binary = std::move(***detected);

    // The port is copied while its lock is held, and the lock ends with this statement, before the
    // spawn starts.
    std::optional<std::uint16_t> const port = *state.approval_server_port.lock();
    auto spawning = start_on_own_task(
        app.pool, [adapter, app, binary = std::move(binary), port, config = reviewer_config(request)]() mutable {
            return adapter->spawn_session(app, std::move(binary), port, std::move(config));
        });
    auto spawned = unless_cancelled(spawning, generation);
    if (!spawned) {
        // Whatever the spawn still starts is stopped before the gate goes on:
        // its teardown removes the snapshot and settles the review, which
        // must never happen while a reviewer may still run in it.
        std::string const cancelled = "Orchestration run was cancelled while the reviewer was spawning";
        // This join doesn't look at cancellation, so the call blocks here until the spawn has
        // ended one way or the other.
        auto late = join_own_task(spawning);
        // Only a spawn that succeeded on every layer left a process to stop; a failed one goes
        // straight to the cancellation error.
        if (late && *late && **late)
            if (auto down = session::shutdown_handle_isolated(app.pool, request.session_id, std::move(**late)); !down)
                return std::unexpected(fmt::format(
                    "{}; additionally failed to join unpublished reviewer teardown: {}", cancelled, down.error()));
        return std::unexpected(cancelled);
    }
    if (!*spawned) return std::unexpected(spawned->error());
    if (!**spawned) return std::unexpected((**spawned).error().message());
    std::unique_ptr<agents::AgentProcessHandle> handle = std::move(***spawned);

    bool collided = false;
    {
        // The lookup and the insert share one lock, so no other session can take the id between
        // them.
        auto handles = state.process_handles.lock();
        if (handles->contains(request.session_id))
            collided = true;
        else
            handles->emplace(request.session_id, std::move(handle));
    }
    // The handle wasn't moved on this path, so it is still owned here and must be shut down. That
    // happens after the map's lock is released, so other sessions aren't held up by the teardown.
    if (collided) {
        auto down = session::shutdown_handle_isolated(app.pool, request.session_id, std::move(handle));
        if (!down)
            return std::unexpected(fmt::format(
                "Private review process id collided; additionally failed to join unpublished reviewer teardown: {}",
                down.error()));
        return std::unexpected(std::string("Private review process id collided"));
    }
    // The process map owns the reviewer from here on, so the claim is disarmed. The published flag
    // is set before the cancellation test, so the caller sees it even when that test returns an
    // error.
    generation->mark_published();
    request.claim.disarm();
    request.published = true;
    request.guard.reset();
    // A cancellation can arrive after the spawn's last poll, so it is tested once more. The
    // reviewer stays in the map on this path and has to be stopped as a published one.
    if (generation->cancelled())
        return std::unexpected(std::string("Orchestration run was cancelled before the reviewer was published"));
    return {};
}

// Hands the prompt to the reviewer under the run's effect fence. The
// durable dispatch intent is written first; an error before the provider
// can have the prompt withdraws it, one after counts as unattested usage.
std::expected<void, std::string> send_review_prompt(AppState& state, orch::PrivateReviewDispatch const& request,
                                                    std::string prompt) {
    std::string const& run_id = request.input.run_id;
    auto fence = state.orchestration_effect_lifecycle_fence(run_id);
    if (!fence) return std::unexpected(fence.error());
    // Held until the function returns, so writing the intent and handing over the prompt both
    // happen under the same shared lock.
    auto shared = FairRwLock::read_owned(*fence);
    auto deadline = orch::mark_orchestration_review_execution_dispatched(*state.db, request.execution_id,
                                                                          request.session_id);
    if (!deadline)
        return std::unexpected(fmt::format("Cannot persist private review dispatch: {}", deadline.error().message()));
    // For failures where the provider can't have seen the prompt: the intent stored above is
    // withdrawn and the text is passed on as the error.
    auto released = [&](std::string const& text) {
        return std::unexpected(orch::release_review_dispatch_intent_before_enqueue(*state.db, request.execution_id,
                                                                                  request.session_id, text));
    };
    // For failures where the prompt may have arrived: the intent stays stored and the error is
    // marked as coming after the handover.
    auto after = [](std::string const& text) {
        return std::unexpected(orch::review_gate_error_after_provider_enqueue(text));
    };
    std::string const denied =
        fmt::format("V2 private review dispatch denied because run {} reached its backend duration deadline", run_id);

    // Stays locked through the send, which keeps the reviewer reference below valid while it is in
    // use.
    auto handles = state.process_handles.lock();
    auto it = handles->find(request.session_id);
    if (it == handles->end() || !it->second) return released("Private review process disappeared before dispatch");
    agents::AgentProcessHandle& reviewer = *it->second;
    // The entry must still be a live process of the agent the request was made for; otherwise
    // nothing is sent and the intent is withdrawn.
    if (!reviewer.is_running() || reviewer.agent_id() != request.runtime.agent)
        return released("Private review process identity changed before dispatch");
    agents::AgentResult<void> sent;
    if (*deadline) {
        // The stored deadline is on the now_millis clock while the send takes a steady_clock
        // point, so the time left is carried over: a deadline of 10000 at 9400 leaves 600 ms from
        // now. With nothing left, the prompt isn't sent at all.
        std::int64_t const remaining = **deadline - orch::now_millis();
        if (remaining <= 0) return released(denied);
        sent = reviewer.send_user_message_before_deadline(std::move(prompt),
                                                          steady::now() + std::chrono::milliseconds(remaining));
    } else {
        sent = reviewer.send_user_message(std::move(prompt));
    }
    if (sent) return {};
    // This error kind is treated as proof that the prompt never went out, so the intent can be
    // withdrawn. Any other send error leaves that open.
    if (sent.error().kind() == agents::AgentErrorKind::EffectDeadlineElapsed) return released(denied);
    // Both remaining paths count the prompt as possibly received; passing the deadline only
    // changes the wording.
    if (*deadline && orch::now_millis() >= **deadline)
        return after(fmt::format(
            "private review dispatch outcome was unknown when run {} reached its backend duration deadline", run_id));
    return after(
        fmt::format("private review dispatch returned an ambiguous provider-writer error: {}", sent.error().message()));
}

// Waits for the reviewer's turn through the gate's binding.
std::expected<orch::ReviewGateEventOutcome, std::string> await_review_turn(orch::PrivateReviewDispatch& request,
                                                                          orch::ReviewGateCapture& capture) {
    auto after = [](std::string const& text) {
        return std::unexpected(orch::review_gate_error_after_provider_enqueue(text));
    };
    Handle const& generation = request.claim.state();
    auto const start = steady::now();
    // The longest wait the clock can represent from now. A timeout_ms of 600000 fits and gives a
    // deadline ten minutes ahead, while the largest 64-bit value doesn't and means no deadline,
    // where adding it would overflow.
    auto const room = std::chrono::duration_cast<std::chrono::milliseconds>(steady::time_point::max() - start);
    bool const bounded = request.input.timeout_ms < static_cast<std::uint64_t>(room.count());
    auto const deadline = bounded ? start + std::chrono::milliseconds(request.input.timeout_ms) : steady::time_point::max();
    for (;;) {
        // Cancellation is tested first, then the timeout, and only then is an event read, so an
        // event still queued once the deadline has passed isn't used.
        if (generation && generation->cancelled()) return after("Orchestration run was cancelled during review");
        auto const now = steady::now();
        if (now >= deadline) return after("review agent turn timed out before completion");
        // Each wait is cut to one poll interval so that cancellation is noticed while the reviewer
        // is silent. With a 50 ms timeout the waits end at about 20, 40 and 50 ms.
        auto const until = std::min(deadline, now + kCancelPoll);
        auto event = request.lease.events().recv_until(until);
        if (!event) {
            if (event.error() == ChannelError::Closed)
                return after("Private review event channel closed before completion");
            // An error other than a closed channel means no event came in this interval, so the
            // loop tests cancellation and time again.
            continue;
        }
        orch::ReviewGateEventOutcome outcome = capture.apply(*event);
        if (outcome.kind == orch::ReviewGateEventOutcome::Kind::Continue) continue;
        // A failed turn becomes an error, so the caller only gets an outcome for a turn that
        // ended. That outcome can still be marked unsuccessful.
        if (outcome.kind == orch::ReviewGateEventOutcome::Kind::Failed) return after(outcome.failure);
        return outcome;
    }
}

}  // namespace

PrivateReviewer::PrivateReviewer(AgentAdapterLookup adapters) : adapters_(std::move(adapters)) {
    // An empty lookup falls back to the agent registry, so the calls through adapters_ below
    // always have a target.
    if (!adapters_) adapters_ = [](agents::AgentId id) { return agents::registry::get(id); };
}

Outcome PrivateReviewer::dispatch(CommandContext const& app, AppState& state, orch::PrivateReviewDispatch& request) {
    // Every path out releases the lifecycle guard; publication releases it early.
    struct ReleaseGuard {
        std::optional<worktree::WorktreeLifecycleGuard>& guard;
        // Publication may have reset the guard already; resetting an empty optional does nothing.
        ~ReleaseGuard() { guard.reset(); }
    } release_guard{request.guard};

    // Checked before any work is done, and again after the reviewer has started, because the
    // source can change while the snapshot and the process are being made.
    if (auto unmoved = orch::validate_frozen_review_snapshot(request.runtime, request.input); !unmoved)
        return std::unexpected(unmoved.error());
    // The snapshot data and commit are copied into the task. A failure to run the task and a
    // failure to create the snapshot are separate layers, tested one after the other below.
    auto created = run_on_own_task(app.pool, [snapshot = request.snapshot, commit = request.input.source_sha] {
        return orch::create_review_snapshot(snapshot, commit);
    });
    if (!created) return std::unexpected(fmt::format("Review snapshot task failed: {}", created.error()));
    if (!*created) return std::unexpected(created->error());

    if (auto started = start_and_publish_reviewer(app, state, adapters_, request); !started)
        return std::unexpected(started.error());
    // Must come before the prompt, so the reviewer has no work to act on until its restrictions
    // are in place.
    if (auto readonly = configure_review_session_read_only(state, request.session_id, request.runtime.agent); !readonly)
        return std::unexpected(readonly.error());

    if (auto unmoved = orch::validate_frozen_review_snapshot(request.runtime, request.input); !unmoved)
        return std::unexpected(unmoved.error());
    // Made fresh for each dispatch. It goes into the prompt and is needed again to read the
    // verdict, which ties the answer to this request.
    std::string const nonce = uuid_v4_simple();
    auto prompt = orch::review_gate_prompt(*state.db, request.input, request.scope, nonce);
    if (!prompt) return std::unexpected(prompt.error());
    auto const dispatched_at = steady::now();
    if (auto sent = send_review_prompt(state, request, std::move(*prompt)); !sent) return std::unexpected(sent.error());

    orch::ReviewGateCapture capture;
    auto turn = await_review_turn(request, capture);
    if (!turn) return std::unexpected(turn.error());

    // The turn has already run by now, so a refused cost is reported as an error after the
    // handover.
    if (auto cost = validate_provider_cost_provenance(state, request.input.run_id, request.runtime.agent,
                                                      turn->cost_usd, adapters_);
        !cost)
        return std::unexpected(orch::review_gate_error_after_provider_enqueue(cost.error()));
    // Kept as a value instead of returning at once, so a source that moved during the review still
    // gives a result with its output, tokens and cost.
    auto const still = orch::validate_frozen_review_snapshot(request.runtime, request.input);
    orch::AttestedReviewVerdict verdict = orch::attested_review_verdict(capture.output(), nonce);

    orch::OrchestrationReviewGateResult result;
    result.execution_id = request.execution_id;
    // All three must hold. A passing verdict on a source that has since moved gives success false,
    // with the reason in the error text.
    result.success = verdict.passed && !turn->unsuccessful_turn && still.has_value();
    std::vector<std::string> errors;
    if (verdict.failure) errors.push_back(*verdict.failure);
    if (turn->unsuccessful_turn) errors.push_back(*turn->unsuccessful_turn);
    if (!still) errors.push_back(still.error());
    // The reasons are joined in the order verdict, turn, source. A verdict that didn't pass and
    // has no failure text leaves the error unset, so success is the field to test.
    if (!errors.empty()) result.error = fmt::format("{}", fmt::join(errors, "; "));
    auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(steady::now() - dispatched_at).count();
    // The agent's own figure is used unless it is 0; then the time since just before the prompt
    // was sent stands in for it.
    result.duration_ms = turn->duration_ms != 0 ? turn->duration_ms : static_cast<std::uint64_t>(std::max<long long>(elapsed, 0));
    result.output = std::move(verdict.output);
    result.input_tokens = turn->input_tokens;
    result.output_tokens = turn->output_tokens;
    result.cost_usd = turn->cost_usd;
    return result;
}

std::expected<void, std::string> PrivateReviewer::stop_published_reviewer(TaskPool& pool, AppState& state,
                                                                          std::string const& session_id,
                                                                          orch::ReviewSnapshotCleanup const& snapshot) {
    // The order matters: each step returns on failure, so the snapshot is removed only once the
    // process is proven gone, and the session's runtime data is cleared last. If the proof fails,
    // both are left in place.
    TRY_VOID(session::shutdown_published_process_with_absence_proof(pool, state, session_id,
                                                                    session::prove_session_process_absent));
    // Also proven when the reviewer was no longer published.
    TRY_VOID(session::prove_session_process_absent(session_id));
    TRY_VOID(orch::cleanup_review_snapshot(snapshot));
    clear_managed_session_runtime(state, session_id);
    return {};
}

// The purpose is fixed to PrivateReview, so a reservation is released here only as a private
// review's.
std::expected<bool, std::string> PrivateReviewer::release_reservation(AppState& state, std::string const& session_id,
                                                                      OrchestrationAgentSessionOwner const& owner) {
    return orchestration_release_agent_session_reservation_inner(state, session_id, owner, Purpose::PrivateReview);
}

// For a reviewer that never went live: it takes the spawn claim itself, where release_reservation
// goes by the owner.
std::expected<bool, std::string> PrivateReviewer::release_unpublished_claim(AppState& state,
                                                                            std::string const& session_id,
                                                                            OrchestrationAgentSessionSpawnClaim& claim) {
    return release_unpublished_private_review_claim_inner(state, session_id, claim);
}

std::expected<void, std::string> PrivateReviewer::settle(AppState& state, std::string const& session_id) {
    return settle_managed_orchestration_session_inner(state, session_id);
}

}  // namespace ravel::orchestration_sessions
