/*
 * Answers the front end's requests on managed agent sessions and registers them as commands at the
 * end. The session routines first normalize the id and owner and work with that pair from then on.
 * Configure, interrupt, send, close and bind next ask the live registry for the owner's session,
 * while worktree finalization and the proof of a durable close rest on the database. Where several
 * locks are needed, they are taken in the order teardown, effect fence, handle map. Sending is the
 * longest path: the registry opens a turn, the prompt goes out through the live handle, and a
 * failed dispatch closes the turn again.
 */
#include "orchestration/sessions/commands.h"

#include <chrono>
#include <future>
#include <limits>

#include <fmt/format.h>

#include "agents/agent_interfaces.h"
#include "json/json.h"
#include "app_state/app_state.h"
#include "orchestration/managed_session_owner_json.h"
#include "approval/private_review_context.h"
#include "orchestration/sessions/frozen_runtime.h"
#include "orchestration/sessions/lifecycle.h"
#include "orchestration/sessions/owner.h"
#include "orchestration/store/workspaces.h"
#include "orchestration/values.h"
#include "runtime/task_pool.h"
#include "session/control_requests.h"
#include "session/lock_ranks.h"
#include "shell/command.h"
#include "storage/database.h"
#include "storage/orchestration_managed_marker.h"

namespace ravel::orchestration_sessions {
// Declared ahead of its enumerators so that the JSON specialization below can name it. A scoped
// enum without a stated base has int underneath, so the type is already complete here.
enum class OrchestrationReleasableSessionPurpose;
}

namespace ravel::json {

template <>
struct EnumSpec<orchestration_sessions::OrchestrationReleasableSessionPurpose> {
    // The texts stand in the order of the enumerators defined further down, agent_turn first. A
    // new enumerator needs its text at the same position.
    static constexpr std::string_view name = "OrchestrationReleasableSessionPurpose";
    static constexpr std::string_view names[] = {"agent_turn", "workspace_materialization"};
};

// The binding input takes exactly its two keys; the owner inside it ignores
// keys it does not know, as everywhere else.
template <>
struct Reader<orchestration_sessions::BindAdmittedStepWorkspaceInput> {
    // Walks the object once and dispatches on the key, so the order of the keys does not matter. A
    // member that fails to decode ends the read with its own error.
    static ReadResult<orchestration_sessions::BindAdmittedStepWorkspaceInput> read(Json const& v) {
        if (!v.is_object()) return std::unexpected(invalid_type(v, "struct BindAdmittedStepWorkspaceInput"));
        orchestration_sessions::BindAdmittedStepWorkspaceInput input;
        // The flags record that a key was present, which the values alone cannot tell: an empty
        // sessionId text counts as given here and is left to the later normalization.
        bool has_id = false, has_owner = false;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (it.key() == "sessionId") {
                input.session_id = TRY(json::read<std::string>(it.value()));
                has_id = true;
            } else if (it.key() == "owner") {
                input.owner = TRY(json::read<OrchestrationAgentSessionOwner>(it.value()));
                has_owner = true;
            } else {
                // Refusing a stray key keeps a misspelt one, such as `session_id`, from being
                // reported merely as a missing field.
                return std::unexpected(fmt::format("unknown field `{}`, expected `sessionId` or `owner`", it.key()));
            }
        }
        // Checked after the loop, so for an empty object the error names sessionId, the first of
        // the two.
        if (!has_id) return std::unexpected(missing_field("sessionId"));
        if (!has_owner) return std::unexpected(missing_field("owner"));
        return input;
    }
};

}  // namespace ravel::json

namespace ravel::orchestration_sessions {

/// The purposes the front end may release.
enum class OrchestrationReleasableSessionPurpose { AgentTurn, WorkspaceMaterialization };

namespace {

// Maps the front end's own enum onto the internal Purpose, so a caller can name just these two
// purposes. The conditional covers exactly two enumerators; a third would fall into
// WorkspaceMaterialization unless this is extended.
Purpose releasable_purpose(OrchestrationReleasableSessionPurpose purpose) {
    return purpose == OrchestrationReleasableSessionPurpose::AgentTurn ? Purpose::AgentTurn
                                                                       : Purpose::WorkspaceMaterialization;
}

using agents::AgentError;
using agents::AgentErrorKind;

// The checked forms of both identifiers. Callers unpack it over their raw arguments and pass these
// values to the registry, the database and the handle map.
struct Normalized {
    std::string id;
    Owner owner;
};

// The id is checked first, so when both are malformed the caller sees the error for the id.
// Nothing has been locked or changed at this point.
std::expected<Normalized, std::string> normalize(std::string const& session_id, Owner const& owner) {
    std::string id = TRY(normalized_session_id(session_id));
    Owner normalized = TRY(normalized_owner(owner));
    return Normalized{std::move(id), std::move(normalized)};
}

LiveOrchestrationAgentSessionRegistry* registry_of(AppState& state) { return live_registry(state); }

std::unexpected<std::string> registry_unavailable() {
    return std::unexpected(std::string(kOrchestrationRegistryUnavailable));
}

// Shared by the two cases that count as a denial: the deadline had passed before a prepared send
// was started, or the send itself reported EffectDeadlineElapsed. A wait that times out gets a
// different text.
std::string deadline_denial(std::string const& id) {
    return fmt::format("Managed prompt dispatch for session {} was denied because the run reached its backend duration deadline",
                       id);
}

// Carries a wall-clock deadline over to the monotonic clock, so later changes of the system time
// do not move it. With a deadline of 10000 and a current time of 9400 the result lies 600 ms
// ahead; with a deadline of 9000 the difference of -400 is clamped to 0 and the result is the
// present moment.
std::chrono::steady_clock::time_point steady_deadline(std::int64_t epoch_ms) {
    std::int64_t const left = epoch_ms - orchestration::now_millis();
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(left, 0));
}

// Delivers the prompt through the session's live handle: a prepared send is
// awaited after the handle map is released (bounded by the deadline); any
// other send is awaited under it.
std::expected<void, std::string> dispatch_managed_prompt(TaskPool& pool, AppState& state, std::string const& id,
                                                         agents::AgentId frozen_agent, std::string const& prompt,
                                                         std::optional<std::int64_t> deadline) {
    // Declared outside the locked block because the prepared work must outlive the lock on the
    // handle map, under which it is made.
    std::optional<agents::DetachedWork<void>> prepared;
    agents::AgentResult<void> outcome;
    {
        // The lock is held from the lookup to the end of the block, so the reference to the handle
        // stays valid through the checks and through a direct send.
        auto handles = session::lock_ranked(state.process_handles, session::LockRank::LiveHandles);
        auto it = handles->find(id);
        if (it == handles->end() || !it->second)
            return std::unexpected(fmt::format("Managed orchestration session {} has no live process", id));
        agents::AgentProcessHandle& handle = *it->second;
        if (!handle.is_running())
            return std::unexpected(fmt::format("Managed orchestration session {} is not running", id));
        // The attempt was frozen with one agent. A process of another agent under the same session
        // id must not receive the prompt.
        if (handle.agent_id() != frozen_agent)
            return std::unexpected(fmt::format("Managed orchestration session {} is not the frozen agent for this attempt", id));
        std::optional<std::chrono::steady_clock::time_point> steady;
        if (deadline) steady = steady_deadline(*deadline);
        // Three answers are possible: an error, which becomes the outcome; a piece of work to run
        // once the lock is gone; or an empty optional, meaning that this handle has to be written
        // to directly, here and under the lock.
        auto ready = handle.prepare_detached_managed_user_message(prompt, steady);
        if (!ready) {
            outcome = std::unexpected(ready.error());
        } else if (*ready) {
            prepared = std::move(**ready);
        } else if (steady) {
            outcome = handle.send_user_message_before_deadline(prompt, *steady);
        } else {
            outcome = handle.send_user_message(prompt);
        }
    }
    if (prepared) {
        if (!deadline) {
            // Without a deadline there is nothing to race against, so the work runs on the calling
            // thread and is waited for however long it takes.
            outcome = (*prepared)();
        } else {
            std::int64_t const now = orchestration::now_millis();
            // The clock is read again because taking the lock and preparing the send used up time.
            // Returning here drops the work before it has run, so the prompt is known not to have
            // gone out and the failure is a plain denial.
            if (*deadline <= now) return std::unexpected(deadline_denial(id));
            // Shared between this function and the pool task, since the task can still be running
            // after the wait below gives up. Its late set_value then finds a living promise, and
            // the result is simply not read.
            auto done = std::make_shared<std::promise<agents::AgentResult<void>>>();
            auto future = done->get_future();
            pool.spawn([send = std::move(*prepared), done]() mutable { done->set_value(send()); });
            // Waits for the time that is left: a deadline of 5000 and a clock at 4200 give 800 ms.
            // On a timeout the task is not stopped and may still deliver the prompt, so the text
            // says unknown and not denied.
            if (future.wait_for(std::chrono::milliseconds(*deadline - now)) != std::future_status::ready)
                return std::unexpected(fmt::format(
                    "Managed prompt dispatch outcome was unknown when session {} reached its backend duration deadline", id));
            outcome = future.get();
        }
    }
    if (outcome) return {};
    // An elapsed deadline is told apart from other errors. Those leave open whether the provider
    // received some of the prompt, hence the word ambiguous.
    if (outcome.error().kind() == AgentErrorKind::EffectDeadlineElapsed) return std::unexpected(deadline_denial(id));
    return std::unexpected(
        fmt::format("Managed prompt dispatch returned an ambiguous provider-writer error: {}", outcome.error().message()));
}

// Reads the agent from the runtime frozen for the owner's agent turn and not from the running
// process, so that callers have something independent to compare the live handle with.
std::expected<agents::AgentId, std::string> frozen_agent(AppState& state, Owner const& owner) {
    auto runtime = TRY(load_frozen_managed_runtime(state, owner, Purpose::AgentTurn));
    if (!runtime->agent) return std::unexpected(std::string("Managed agent terminal has no frozen provider route"));
    return *runtime->agent;
}

}  // namespace

// Checks the owner through its own validation and again in the live registry, then applies the
// policy and the mode to the process. The session_modes entry and the registry mark come last, so
// a refused setting leaves both as they were.
std::expected<void, std::string> orchestration_configure_agent_session_inner(
    AppState& state, std::string const& session_id, Owner const& owner_in, agents::SessionMode mode,
    std::optional<agents::CodexSessionPolicy> const& codex_policy) {
    auto [id, owner] = TRY(normalize(session_id, owner_in));
    LiveOrchestrationAgentSessionRegistry* registry = registry_of(state);
    if (!registry) return registry_unavailable();
    TRY(validate_agent_session_owner(state, owner));
    TRY(registry->validate_live_owner(id, owner));
    // Resolved before the handle map is locked, which keeps the loading of the frozen runtime out
    // of that lock.
    agents::AgentId const agent = TRY(frozen_agent(state, owner));
    {
        auto handles = session::lock_ranked(state.process_handles, session::LockRank::LiveHandles);
        auto it = handles->find(id);
        if (it == handles->end() || !it->second)
            return std::unexpected(fmt::format("Managed orchestration session {} has no live process", id));
        agents::AgentProcessHandle& handle = *it->second;
        if (!handle.is_running()) return std::unexpected(fmt::format("Managed orchestration session {} is not running", id));
        if (handle.agent_id() != agent)
            return std::unexpected(fmt::format("Managed orchestration session {} is not the frozen agent for this attempt", id));
        // An absent policy leaves the process's policy alone. One given for a session of another
        // agent is an error and is not silently dropped.
        if (codex_policy) {
            if (handle.agent_id() != agents::AgentId::Codex)
                return std::unexpected(fmt::format("Managed orchestration session {} cannot take a Codex policy", id));
            if (auto applied = handle.set_codex_policy(*codex_policy); !applied)
                return std::unexpected(fmt::format("Cannot apply managed Codex policy: {}", applied.error().message()));
        }
        // Applied after the policy, so a refused policy returns before the mode is touched. The
        // handle lock ends with this block, before the session_modes lock is taken.
        if (auto applied = handle.apply_mode(mode); !applied)
            return std::unexpected(fmt::format("Cannot apply managed session mode: {}", applied.error().message()));
    }
    (*session::lock_ranked(state.session_modes, session::LockRank::SessionModes))[id] = mode;
    // Marks the session as configured only after the process has accepted its settings. A failure
    // to mark it is the result of the whole call.
    return registry->mark_frozen_policy_configured(id, owner);
}

// Finds the session through the same registry lookup as close and writes an interrupt request to
// its process. The teardown lock and then the handle map stay locked until the request has been
// sent.
std::expected<void, std::string> orchestration_interrupt_agent_session_inner(AppState& state,
                                                                            std::string const& session_id,
                                                                            Owner const& owner_in) {
    auto [id, owner] = TRY(normalize(session_id, owner_in));
    LiveOrchestrationAgentSessionRegistry* registry = registry_of(state);
    if (!registry) return registry_unavailable();
    Handle const entry = TRY(registry->owner_teardown_for_close(id, owner));
    // The rank is entered before the matching lock is requested, and the handle map, with its own
    // rank, follows. Code that needs both has to keep this order.
    session::LockRankScope rank(session::LockRank::ManagedSessionTeardown);
    auto teardown = entry->lock().lock();
    auto handles = session::lock_ranked(state.process_handles, session::LockRank::LiveHandles);
    auto it = handles->find(id);
    if (it == handles->end() || !it->second)
        return std::unexpected(fmt::format("Managed orchestration session {} has no live process", id));
    // Recorded before it is written, so an immediate answer finds its request.
    auto sent = session::send_recorded_control_request(state, *it->second, agents::control::Interrupt{},
                                                       ControlRequestKind::interrupt());
    if (!sent) return std::unexpected(fmt::format("Cannot interrupt managed orchestration session: {}", sent.error().message()));
    return {};
}

// Delivers the prompt in one attested turn. The teardown lock and the shared effect fence are held
// until the function returns, including the wait for a detached send; the handle map is released
// before that wait.
std::expected<void, std::string> orchestration_send_agent_session_message_inner(TaskPool& pool, AppState& state,
                                                                               std::string const& session_id,
                                                                               Owner const& owner_in, std::string prompt) {
    auto [id, owner] = TRY(normalize(session_id, owner_in));
    LiveOrchestrationAgentSessionRegistry* registry = registry_of(state);
    if (!registry) return registry_unavailable();
    Handle const entry = TRY(registry->live_owner_teardown(id, owner));
    session::LockRankScope teardown_rank(session::LockRank::ManagedSessionTeardown);
    auto teardown = entry->lock().lock();
    auto fence = TRY(state.orchestration_effect_lifecycle_fence(owner.run_id));
    session::LockRankScope fence_rank(session::LockRank::OrchestrationEffectFence);
    // Taken in shared mode: other readers of this run's fence may proceed alongside, while a
    // writer waits until the dispatch is over.
    auto shared = FairRwLock::read_owned(fence);
    // Asked again although the lookup above already matched the owner, because the session may
    // have changed hands or ended while this call waited for the two locks.
    TRY(registry->validate_live_owner(id, owner));
    // Checks the stored binding of session and owner and yields the deadline, if the run has one.
    // An empty optional means that the dispatch is not limited in time.
    std::optional<std::int64_t> const deadline = TRY(validate_bound_agent_session_owner(state, id, owner));
    agents::AgentId const agent = TRY(frozen_agent(state, owner));
    // Comes after the last check that can fail, so a rejected call leaves no turn open. From here
    // on a failure has to go through fail_attested_turn_dispatch.
    TRY(registry->begin_attested_turn(id, owner));
    auto dispatched = dispatch_managed_prompt(pool, state, id, agent, prompt, deadline);
    if (dispatched) return {};
    // Closes the opened turn with the dispatch error as its reason. If that fails too, both texts
    // are returned, the dispatch error first, so the original cause is not lost.
    if (auto closed = registry->fail_attested_turn_dispatch(id, owner, dispatched.error()); !closed)
        return std::unexpected(
            fmt::format("{}; the managed turn attestation could not be closed: {}", dispatched.error(), closed.error()));
    return std::unexpected(std::move(dispatched.error()));
}

// Answers true only if the marker names exactly this owner and is settled, its purpose passes the
// frozen contract, and the session row reads closed. A missing or differing record is false, while
// a failed read or contract check is an error.
std::expected<bool, std::string> orchestration_owned_close_already_persisted(AppState& state,
                                                                            std::string const& session_id,
                                                                            Owner const& owner_in) {
    auto [id, owner] = TRY(normalize(session_id, owner_in));
    auto marker = get_orchestration_managed_session_marker(*state.db, id);
    if (!marker) return std::unexpected(std::move(marker.error()));
    if (!*marker) return false;
    auto const& m = **marker;
    // All three parts of the owner must match. A marker left by attempt 1 proves nothing for
    // attempt 2 of the same step.
    if (m.run_id != owner.run_id || m.step_id != owner.step_id || m.attempt != owner.attempt || !m.settled) return false;
    // Turns the stored text back into a Purpose by comparing it with the text of each known one. A
    // text that matches neither leaves this empty and the answer is false.
    std::optional<Purpose> purpose;
    if (m.purpose == managed_session_purpose_text(Purpose::AgentTurn)) purpose = Purpose::AgentTurn;
    if (m.purpose == managed_session_purpose_text(Purpose::WorkspaceMaterialization))
        purpose = Purpose::WorkspaceMaterialization;
    if (!purpose) return false;
    TRY(validate_frozen_managed_session_purpose_contract(state, owner, *purpose));
    // The guard stays in scope until the return, so preparing, binding, stepping and reading the
    // column all happen under one hold of the database lock.
    auto guard = state.db->lock();
    if (!guard) return std::unexpected(std::string("Lock managed session close proof failed: poisoned mutex"));
    auto stmt = guard->conn().prepare("SELECT status FROM sessions WHERE id = ?1");
    if (!stmt) return std::unexpected(fmt::format("Read managed session close proof failed: {}", stmt.error().message));
    if (auto bound = stmt->bind_all(id); !bound)
        return std::unexpected(fmt::format("Read managed session close proof failed: {}", bound.error().message));
    auto row = stmt->step();
    if (!row) return std::unexpected(fmt::format("Read managed session close proof failed: {}", row.error().message));
    // The first test is whether a row exists at all, so the column is read only when there is one.
    // An unknown session counts as not closed.
    return *row && stmt->column_text(0) == "closed";
}

// Can be repeated: once the registry no longer yields the session, a close already stored for the
// same owner counts as success.
std::expected<void, std::string> orchestration_close_agent_session_inner(TaskPool& pool, AppState& state,
                                                                        PrivateReviewContextSource* reviews,
                                                                        std::string const& session_id,
                                                                        Owner const& owner_in) {
    auto [id, owner] = TRY(normalize(session_id, owner_in));
    LiveOrchestrationAgentSessionRegistry* registry = registry_of(state);
    if (!registry) return registry_unavailable();
    auto live = registry->owner_teardown_for_close(id, owner);
    if (!live) {
        bool const durable = TRY(orchestration_owned_close_already_persisted(state, id, owner));
        if (durable) return {};
        // Without a durable close the caller gets the registry's original error, which says why
        // the session was not found for this owner.
        return std::unexpected(std::move(live.error()));
    }
    TRY(stop_published_process_inner(pool, state, reviews, id));
    return {};
}

// Does not ask the live registry. The database authorizes the owner together with the expected
// branches and commits, and the very same values go on to the finalization, so what is carried out
// is what was authorized.
std::expected<session::FinalizeSessionWorktreeResult, std::string> orchestration_finalize_managed_worktree_inner(
    TaskPool& pool, AppState& state, std::string const& session_id, Owner const& owner_in,
    std::string const& expected_branch, std::string const& expected_source_sha, std::string const& target_branch,
    std::string const& expected_target_sha) {
    auto [id, owner] = TRY(normalize(session_id, owner_in));
    auto authorized = orchestration::authorize_orchestration_managed_worktree_finalization(
        *state.db, orchestration::ManagedWorktreeFinalization{id, owner.run_id, owner.step_id, owner.attempt,
                                                              expected_branch, expected_source_sha, target_branch,
                                                              expected_target_sha});
    if (!authorized) return std::unexpected(authorized.error().message());
    return session::finalize_session_worktree_integration_inner(pool, state, id, expected_branch, expected_source_sha,
                                                                target_branch, expected_target_sha);
}

// Requires the owner to hold the session in the registry before the attempt is written. The stored
// attempt is then returned as the database routine hands it back.
std::expected<orchestration::OrchestrationStepAttempt, std::string> orchestration_bind_admitted_step_workspace(
    AppState& state, BindAdmittedStepWorkspaceInput const& input) {
    auto [id, owner] = TRY(normalize(input.session_id, input.owner));
    LiveOrchestrationAgentSessionRegistry* registry = registry_of(state);
    if (!registry) return registry_unavailable();
    TRY(registry->validate_live_owner(id, owner));
    auto bound = orchestration::bind_admitted_orchestration_step_workspace(*state.db, owner.run_id, owner.step_id,
                                                                          owner.attempt, id);
    if (!bound) return std::unexpected(bound.error().message());
    return std::move(*bound);
}

// The quoted argument names are the keys the front end sends, so renaming one breaks its callers.
// The order within args must match the parameters of the lambda.
void register_orchestration_session_commands(CommandRegistry& r) {
    auto const async = CommandMode::Async;
    using Text = std::string;
    add_command(r, "orchestration_configure_agent_session", async,
                args(state<AppState>("state"), arg<Text>("sessionId"), arg<Owner>("owner"),
                     arg<agents::SessionMode>("mode"), arg<std::optional<agents::CodexSessionPolicy>>("codexPolicy")),
                [](AppState& state, Text const& id, Owner const& owner, agents::SessionMode mode,
                          std::optional<agents::CodexSessionPolicy> const& policy) {
                    return (orchestration_configure_agent_session_inner(state, id, owner, mode, policy));
                });
    add_command(r, "orchestration_release_agent_session_reservation", CommandMode::Sync,
                args(state<AppState>("state"), arg<Text>("sessionId"), arg<Owner>("owner"),
                     arg<OrchestrationReleasableSessionPurpose>("purpose")),
                [](AppState& state, Text const& id, Owner const& owner, OrchestrationReleasableSessionPurpose purpose) {
                    // The release works with the internal Purpose, so the front end's value is
                    // converted at this boundary.
                    return orchestration_release_agent_session_reservation_inner(state, id, owner,
                                                                                 releasable_purpose(purpose));
                });
    add_command(r, "orchestration_bind_admitted_step_workspace", CommandMode::Sync,
                args(state<AppState>("state"), arg<BindAdmittedStepWorkspaceInput>("input")),
                [](AppState& state, BindAdmittedStepWorkspaceInput const& input) {
                    return orchestration_bind_admitted_step_workspace(state, input);
                });
    add_command(r, "orchestration_interrupt_agent_session", async,
                args(state<AppState>("state"), arg<Text>("sessionId"), arg<Owner>("owner")),
                [](AppState& state, Text const& id, Owner const& owner) {
                    return (orchestration_interrupt_agent_session_inner(state, id, owner));
                });
    add_command(r, "orchestration_send_agent_session_message", async,
                args(app_context("app"), state<AppState>("state"), arg<Text>("sessionId"), arg<Owner>("owner"),
                     arg<Text>("prompt")),
                [](CommandContext const& app, AppState& state, Text const& id, Owner const& owner, Text prompt) {
                    return (orchestration_send_agent_session_message_inner(app.pool, state, id, owner,
                                                                                  std::move(prompt)));
                });
    add_command(r, "orchestration_close_agent_session", async,
                args(app_context("app"), state<AppState>("state"), arg<Text>("sessionId"), arg<Owner>("owner")),
                [](CommandContext const& app, AppState& state, Text const& id, Owner const& owner) {
                    // Kept in a local so that the raw pointer passed on comes from a holder that
                    // lives until the close has returned.
                    auto reviews = app.shell.state<PrivateReviewContextSource>();
                    return (orchestration_close_agent_session_inner(app.pool, state, reviews.get(), id, owner));
                });
    add_command(r, "cancel_orchestration_agent_sessions_for_run", async,
                args(app_context("app"), state<AppState>("state"), arg<Text>("runId")),
                [](CommandContext const& app, AppState& state, Text const& run_id) {
                    auto reviews = app.shell.state<PrivateReviewContextSource>();
                    // Takes a run id and no owner, unlike the commands for a single session.
                    return cancel_orchestration_agent_sessions_for_run(app.pool, state, reviews.get(), run_id);
                });
    add_command(r, "orchestration_finalize_managed_worktree", async,
                args(app_context("app"), state<AppState>("state"), arg<Text>("sessionId"), arg<Owner>("owner"),
                     arg<Text>("expectedBranch"), arg<Text>("expectedSourceSha"), arg<Text>("targetBranch"),
                     arg<Text>("expectedTargetSha")),
                [](CommandContext const& app, AppState& state, Text const& id, Owner const& owner, Text const& branch,
                   Text const& source, Text const& target_branch, Text const& target) {
                    auto released = orchestration_finalize_managed_worktree_inner(app.pool, state, id, owner, branch,
                                                                                  source, target_branch, target);
                    // The type is spelled out in both returns because a lambda without a declared
                    // return type must deduce the same one from each.
                    if (!released) return std::expected<Json, std::string>(std::unexpected(std::move(released.error())));
                    return std::expected<Json, std::string>(Json{{"checkoutRemoved", released->checkout_removed},
                                                                 {"retainedForOtherOwner", released->retained_for_other_owner}});
                });
}

}  // namespace ravel::orchestration_sessions
