/*
 * Turns requests about one step of an orchestration run into store changes and shell events.
 * Transition and start requests first pass a gate that reads the schema version of the run's
 * stored plan and, for version 2, may edit the input in place, so what follows must use the edited
 * input. Ending an agent's attempt takes longer: the agent's terminal must have a stored
 * attestation before the store is asked to close the attempt. The functions ending in _inner
 * return their events instead of emitting them, which leaves each caller to choose when to emit
 * relative to the run's lifecycle fence. Failures travel back as plain strings, except for one
 * budget error that becomes a normal result.
 */
#include "orchestration/commands/step_commands.h"

#include <fmt/format.h>


#include "app_state/app_state.h"
#include "core/text.h"
#include "orchestration/commands/orchestration_commands.h"
#include "orchestration/commands/run_effects.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/store/attestations.h"
#include "orchestration/store/completion.h"
#include "orchestration/store/runs.h"
#include "orchestration/store/steps.h"
#include "shell/command.h"
#include "storage/database.h"
#include "storage/session_store.h"
#include "storage/startup_repairs.h"

namespace ravel::commands::orchestration {

namespace orch = ravel::orchestration;
using orch::OrchestrationStepStatus;
using Status = OrchestrationStepStatus;

namespace {

// Tests presence, not value: a cost or token count of 0 still counts as carried.
bool carries_metadata(orch::TransitionOrchestrationStepInput const& in) {
    return in.output || in.error || in.cost_usd || in.input_tokens || in.output_tokens;
}

// Presence is enough here too, so an empty branch string is refused wherever a binding is not
// allowed.
bool carries_binding(orch::TransitionOrchestrationStepInput const& in) {
    return in.session_id || in.worktree_path || in.branch;
}

// These two statuses are set apart because on version-2 runs they lose their result and usage
// fields and go through the terminal resolution rather than the plain store transition.
bool is_negative_terminal(Status s) { return s == Status::Failed || s == Status::Cancelled; }

// Puts the caller's context in front of the error, since the binding check canonicalizes three
// different paths and the bare message would not say which one failed.
std::expected<std::string, std::string> canonical_key(std::string_view path, std::string_view context) {
    auto key = storage::canonical_workspace_key(path);
    if (!key) return std::unexpected(fmt::format("{}: {}", context, key.error().message()));
    return *key;
}

// The frozen plan's node, or null.
Json const* find_node(Json const& plan, std::string_view step_id) {
    // The lookup's own error is dropped; callers that need a message build one from the step id.
    auto node = orch::orchestration_plan_node(plan, step_id);
    return node ? *node : nullptr;
}

// Picks the highest attempt number whatever the order of the list, so attempts 1, 3, 2 give 3.
// Returns null when the step has no attempt yet. The pointer refers into detail.steps, so detail
// must stay alive and unchanged while it is used.
orch::OrchestrationStepAttempt const* latest_attempt(orch::OrchestrationRunDetail const& detail,
                                                     std::string_view step_id) {
    orch::OrchestrationStepAttempt const* latest = nullptr;
    for (auto const& step : detail.steps)
        if (step.node_id == step_id && (!latest || step.attempt > latest->attempt)) latest = &step;
    return latest;
}

// Proves that a session may serve this attempt, then writes the session's stored workspace into
// the input. The checks run from the identity of the attempt and session, through the configured
// owner and frozen runtime, to the project, isolation and worktree. Input is changed only after
// all of them pass, so a refusal leaves it as it came.
std::expected<void, std::string> bind_agent_session(AppState& state, OrchestrationRunEffects& effects,
                                                    orch::OrchestrationRunDetail const& detail,
                                                    orch::TransitionOrchestrationStepInput& input) {
    // The owner below is the triple of run, step and attempt, so the attempt cannot be left for
    // the store to infer.
    if (!input.attempt || *input.attempt < 1)
        return std::unexpected(std::string("V2 agent session binding requires a positive explicit attempt"));
    std::optional<std::string> session = input.session_id;
    // When the request names no session, the one already stored on this exact attempt is used.
    // Sessions of other attempts of the same step are not considered.
    if (!session)
        for (auto const& step : detail.steps)
            if (step.node_id == input.step_id && step.attempt == *input.attempt) session = step.session_id;
    if (!session) return std::unexpected(std::string("V2 agent session binding requires sessionId"));
    // A padded id is refused rather than trimmed: " s1 " fails because its trimmed form differs
    // from it. The id is used as a lookup key below and must match exactly.
    if (trim(*session).empty() || trim(*session) != *session)
        return std::unexpected(std::string("V2 agent sessionId must be a non-empty canonical identifier"));
    OrchestrationAgentSessionOwner owner{input.run_id, input.step_id, *input.attempt};
    if (auto configured = effects.validate_configured_owner(state, *session, owner); !configured)
        return std::unexpected(configured.error());
    if (auto runtime = effects.validate_frozen_agent_turn_runtime(state, owner); !runtime)
        return std::unexpected(runtime.error());
    // The frozen runtime's workspace: the run's project and the node's
    // frozen isolation and access.
    Json const* node = find_node(detail.run.plan, input.step_id);
    // Missing plan fields become empty strings here instead of errors. An empty isolation still
    // cannot get through: it either differs from the session's isolation or ends in the
    // unsupported branch below.
    Json const workspace_node = node ? node->value("workspace", Json::object()) : Json::object();
    std::string const frozen_isolation = workspace_node.value("isolation", std::string());
    bool const frozen_writer = workspace_node.value("access", std::string()) == "write";
    // Two levels of failure: the outer result is a failed read, the inner one a session without a
    // stored workspace.
    auto workspace = get_session_workspace_info(*state.db, *session);
    if (!workspace) return std::unexpected(workspace.error().message());
    if (!*workspace) return std::unexpected(fmt::format("Session {} has no durable workspace identity", *session));
    // Both project paths are brought to canonical form before they are compared, so two spellings
    // of one directory do not count as a mismatch.
    auto frozen = canonical_key(detail.run.project_path, "Cannot canonicalize frozen orchestration project");
    if (!frozen) return std::unexpected(frozen.error());
    auto durable = canonical_key((*workspace)->project_path, "Cannot canonicalize orchestration session project");
    if (!durable) return std::unexpected(durable.error());
    if (*frozen != *durable)
        return std::unexpected(std::string("Orchestration session project differs from its frozen run workspace"));
    auto const& ws = **workspace;
    if (ws.isolation != frozen_isolation)
        return std::unexpected(fmt::format("Durable session isolation {} differs from frozen isolation {}", ws.isolation,
                                           frozen_isolation));
    // A shared session works in the project checkout itself. It must therefore have neither
    // worktree nor branch, and a node whose frozen access is "write" is refused.
    if (ws.isolation == "shared") {
        if (ws.worktree_path || ws.branch)
            return std::unexpected(std::string("Frozen shared session unexpectedly owns a worktree binding"));
        if (frozen_writer)
            return std::unexpected(std::string("A frozen writer cannot run in the shared project checkout"));
    } else if (ws.isolation == "worktree") {
        if (!ws.worktree_path || trim(*ws.worktree_path).empty())
            return std::unexpected(std::string("Frozen worktree session has no durable worktree path"));
        // Only the success of canonicalization matters here. The canonical form is discarded, and
        // the path as stored in the session is what goes into the input.
        if (auto canonical = canonical_key(*ws.worktree_path, "Cannot canonicalize durable orchestration worktree");
            !canonical)
            return std::unexpected(canonical.error());
        if (!ws.branch || trim(*ws.branch).empty())
            return std::unexpected(std::string("Frozen worktree session has no durable branch"));
    } else {
        return std::unexpected(fmt::format("Frozen orchestration session uses unsupported isolation {}", ws.isolation));
    }
    // The session's stored values replace whatever worktree path or branch the request carried.
    // For a shared session both end up empty, because the branch above has required that.
    input.session_id = *session;
    input.worktree_path = ws.worktree_path;
    input.branch = ws.branch;
    return {};
}

}  // namespace

// Has three outcomes that callers must tell apart: an error refuses the request, false means an
// older run whose input is left untouched, and true means a version-2 run whose input may have
// been edited.
std::expected<bool, std::string> authorize_v2_renderer_step_transition(AppState& state, OrchestrationRunEffects& effects,
                                                                       orch::TransitionOrchestrationStepInput& input) {
    auto detail = orch::get_orchestration_run(*state.db, input.run_id);
    if (!detail) return std::unexpected(detail.error().message());
    Json const& plan = detail->run.plan;
    Json const* version = plan.is_object() && plan.contains("schemaVersion") ? &plan["schemaVersion"] : nullptr;
    // A plan without a schemaVersion, with a null one or with the integer 1 counts as an older
    // run, and none of the rules below apply to it.
    if (!version || version->is_null() || (version->is_number_integer() && version->get<std::int64_t>() == 1))
        return false;
    // The type is checked as well as the value, so the string "2" and the floating-point number
    // 2.0 are both refused as unsupported.
    if (!version->is_number_integer() || version->get<std::int64_t>() != 2)
        return std::unexpected(fmt::format("Unsupported frozen orchestration schemaVersion {}", version->dump()));
    Json const* node = find_node(plan, input.step_id);
    if (!node) return std::unexpected(fmt::format("Frozen plan has no node {}", input.step_id));
    auto const node_kind = orch::orchestration_node_kind(*node);
    if (!node_kind) return std::unexpected(fmt::format("Frozen orchestration node {} has no kind", input.step_id));
    std::string const kind(*node_kind);
    std::string_view const target = orch::as_str(input.status);
    // A step that has not ended has no result yet, so result or usage fields on such a request are
    // an error and not something to drop quietly.
    if (!orch::is_terminal(input.status) && carries_metadata(input))
        return std::unexpected(fmt::format("V2 {} transitions cannot carry renderer result or usage metadata", target));
    // Failures and cancellations are treated more gently: their result and usage fields are
    // cleared and the request goes on. The error text is cleared as well, so the caller's reason
    // does not reach the store through this input.
    if (is_negative_terminal(input.status)) {
        input.output.reset();
        input.error.reset();
        input.cost_usd.reset();
        input.input_tokens.reset();
        input.output_tokens.reset();
    }
    // A running agent task must be bound to a session, even if the request names none. A review
    // gate is bound only when the request supplies a session id, whatever the target status.
    bool const binds = (input.status == Status::Running && kind == "agent_task") ||
                       (kind == "review_gate" && input.session_id.has_value());
    // Outside those two cases any binding field is refused. A review gate request with a branch
    // but no session id ends here, for example, because the session id alone decides whether a
    // gate binds.
    if (!binds) {
        if (carries_binding(input))
            return std::unexpected(
                fmt::format("V2 {} transition for {} cannot carry a session or workspace binding", target, kind));
        return true;
    }
    if (auto bound = bind_agent_session(state, effects, *detail, input); !bound) return std::unexpected(bound.error());
    return true;
}

// Takes the input by value because the gate edits it. It takes no fence itself; the transition
// command holds the run's write fence around this call for every status except running.
std::expected<StepOutcome, std::string> orchestration_transition_step_inner(AppState& state,
                                                                           OrchestrationRunEffects& effects,
                                                                           orch::TransitionOrchestrationStepInput input) {
    auto v2 = authorize_v2_renderer_step_transition(state, effects, input);
    if (!v2) return std::unexpected(v2.error());
    // Older runs, and version-2 changes other than failure or cancellation, need no terminal
    // handling and go straight to the store with the input as the gate left it.
    if (!*v2 || !is_negative_terminal(input.status)) {
        auto moved = orch::transition_orchestration_step(*state.db, input);
        if (!moved) return std::unexpected(moved.error().message());
        return StepOutcome{std::move(moved->step), std::move(moved->events)};
    }
    if (!input.attempt || *input.attempt < 1)
        return std::unexpected(std::string("V2 negative terminal resolution requires a positive explicit attempt"));
    // Loaded here because the gate reads the run for itself and returns only the version answer.
    auto detail = orch::get_orchestration_run(*state.db, input.run_id);
    if (!detail) return std::unexpected(detail.error().message());
    auto const* latest = latest_attempt(*detail, input.step_id);
    if (!latest) return std::unexpected(fmt::format("Run {} has no durable step {}", input.run_id, input.step_id));
    // Keeps a late request from ending a newer try: once attempt 2 exists, a cancellation for
    // attempt 1 is refused as stale.
    if (latest->attempt != *input.attempt)
        return std::unexpected(fmt::format("V2 terminal attempt {} is stale for {}; latest attempt is {}", *input.attempt,
                                           input.step_id, latest->attempt));
    // Only an agent task that was bound to a session has a terminal to settle. Other steps skip to
    // the resolution below.
    if (latest->session_id) {
        Json const* node = find_node(detail->run.plan, input.step_id);
        if (!node) return std::unexpected(fmt::format("Frozen plan has no node {}", input.step_id));
        if (orch::orchestration_node_kind(*node) == "agent_task") {
            auto attested = orch::get_orchestration_agent_terminal_attestation(*state.db, input.run_id, input.step_id,
                                                                               *input.attempt, *latest->session_id);
            if (!attested) return std::unexpected(attested.error().message());
            // An attestation already stored for this run, step, attempt and session means the
            // terminal has been dealt with, so a repeated request does not stage it again.
            if (!*attested) {
                auto stage = effects.stage_managed_agent_terminal_for_handoff(state, *latest->session_id);
                if (!stage) return std::unexpected(stage.error());
                // Its events are stored; the resolution below reports the outcome.
                if (auto done = effects.terminalize_managed_agent_terminal_stage(state, *stage); !done)
                    return std::unexpected(done.error());
            }
        }
    }
    // Reached by every accepted version-2 failure or cancellation, with or without a session. It
    // must come after the terminal work above, so that a failure there returns before the step is
    // resolved.
    auto resolved = orch::resolve_v2_step_terminal_request_inner(*state.db, input.run_id, input.step_id, *input.attempt,
                                                                 input.status, true, false);
    if (!resolved) return std::unexpected(resolved.error().message());
    return StepOutcome{std::move(resolved->step), std::move(resolved->events)};
}

// Starts a step or reports that the run's budget has no room at present. Unlike the general
// transition it accepts only version-2 runs and only the running status.
std::expected<Json, std::string> orchestration_try_start_step(Shell& shell, AppState& state,
                                                              orch::TransitionOrchestrationStepInput input) {
    if (input.status != Status::Running)
        return std::unexpected(std::string("orchestration_try_start_step requires status=running"));
    auto v2 = authorize_v2_renderer_step_transition(state, run_effects(shell), input);
    if (!v2) return std::unexpected(v2.error());
    if (!*v2) return std::unexpected(std::string("orchestration_try_start_step requires a frozen V2 run"));
    auto moved = orch::transition_orchestration_step(*state.db, input);
    if (!moved) {
        AppError const& e = moved.error();
        // A budget held by other active reservations is returned as a successful "deferred"
        // answer, so the caller can tell waiting from failing. Every other store error stays an
        // error. No events are emitted on this path.
        if (e.kind() != AppErrorKind::OrchestrationBudgetBackpressure) return std::unexpected(e.message());
        return Json{{"outcome", "deferred"},
                    {"backpressure",
                     {{"code", "active_budget_reservations"},
                      {"runId", e.text()},
                      {"stepId", e.backpressure_step_id()},
                      {"attempt", e.backpressure_attempt()},
                      {"budgetKind", e.backpressure_budget_kind()}}}};
    }
    emit_events(shell, moved->events);
    return Json{{"outcome", "started"}, {"step", json::Writer<orch::OrchestrationStepAttempt>::write(moved->step)}};
}

// Closes an agent attempt with the output and usage attested for its terminal, not with those in
// the request. The order is: look for an earlier success, hold off teardown, take the run's fence,
// look again, settle the terminal, read the attestation back, complete. Each step relies on the
// ones before it, so an early return leaves the attempt uncompleted.
std::expected<StepOutcome, std::string> orchestration_complete_agent_task_inner(
    AppState& state, OrchestrationRunEffects& effects, orch::CompleteV2AgentTaskInput const& input) {
    OrchestrationAgentSessionOwner owner{input.run_id, input.step_id, input.attempt};
    // Answers a repeated request for an attempt that has already succeeded. The stored output and
    // usage replace the caller's before the store is called again, so the repeat carries the same
    // values as the finished attempt even if the request differs.
    auto replay = [&](orch::OrchestrationStepAttempt const& stored) -> std::expected<StepOutcome, std::string> {
        orch::CompleteV2AgentTaskInput again = input;
        again.output = stored.output;
        again.cost_usd = stored.cost_usd;
        again.input_tokens = stored.input_tokens;
        again.output_tokens = stored.output_tokens;
        auto done = orch::complete_v2_agent_task(*state.db, again);
        if (!done) return std::unexpected(done.error().message());
        return StepOutcome{std::move(done->step), std::move(done->events)};
    };
    auto latest = effects.validate_latest_agent_session_owner(state, owner);
    if (!latest) return std::unexpected(latest.error());
    // This first look lets a plain repeat return without the teardown hold or the fence.
    if (latest->status == Status::Succeeded) return replay(*latest);

    // Taken before the fence and kept in a local until the function returns. Locals are destroyed
    // in reverse order, so the write guard is released first and this hold afterwards.
    auto teardown = effects.hold_live_owner_teardown(state, input.session_id, owner);
    if (!teardown) return std::unexpected(teardown.error());
    auto fence = state.orchestration_effect_lifecycle_fence(input.run_id);
    if (!fence) return std::unexpected(fence.error());
    FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);

    // Waiting for the fence may have taken a while, and another request could have completed or
    // replaced the attempt meanwhile. The owner and status are therefore read again under the
    // guard, and the earlier answer must not be reused.
    latest = effects.validate_latest_agent_session_owner(state, owner);
    if (!latest) return std::unexpected(latest.error());
    if (latest->status == Status::Succeeded) return replay(*latest);
    // Asked only once the attempt is known to be unfinished, since a replay does not need the
    // session to be a live owner.
    if (auto live = effects.validate_live_owner(state, input.session_id, owner); !live)
        return std::unexpected(live.error());
    auto stage = effects.stage_managed_agent_terminal_for_handoff(state, input.session_id);
    if (!stage) return std::unexpected(stage.error());
    if (auto done = effects.terminalize_managed_agent_terminal_stage(state, *stage); !done)
        return std::unexpected(done.error());
    // Checked after the stage has been terminalized, so this refusal leaves the terminal settled
    // but the step not completed.
    if (stage->unattested_usage_reason) return std::unexpected(*stage->unattested_usage_reason);
    // The result is read back from the database instead of being taken from the stage, so the step
    // completes only with what was stored for this exact attempt and session.
    auto attested = orch::get_orchestration_agent_terminal_attestation(*state.db, input.run_id, input.step_id,
                                                                       input.attempt, input.session_id);
    if (!attested)
        return std::unexpected(fmt::format("Cannot reload managed agent terminal handoff: {}", attested.error().message()));
    if (!*attested)
        return std::unexpected(std::string("The managed read-only agent terminal could not be bound to its V2 attempt"));
    // Only the identifying part of the request survives: the output, cost and token counts are all
    // overwritten from the attestation.
    orch::CompleteV2AgentTaskInput completion = input;
    completion.output = (*attested)->output;
    completion.cost_usd = (*attested)->cost_usd;
    completion.input_tokens = (*attested)->input_tokens;
    completion.output_tokens = (*attested)->output_tokens;
    auto done = orch::complete_v2_agent_task(*state.db, completion);
    if (!done) return std::unexpected(done.error().message());
    return StepOutcome{std::move(done->step), std::move(done->events)};
}

// Binds each command name to its handler. Handlers unpack the store's outcome, emit its events and
// return only the attempt.
void register_step_commands(CommandRegistry& r) {
    using Attempts = std::vector<orch::OrchestrationStepAttempt>;
    using Attempt = std::expected<orch::OrchestrationStepAttempt, std::string>;
    // Shared ending of skip, retry and reassign: a failed change emits nothing. The handlers
    // capture it by value because they run after this function has returned.
    auto emitted = [](Shell& shell, Result<orch::StepChange> changed) -> Attempt {
        if (!changed) return std::unexpected(changed.error().message());
        emit_events(shell, changed->events);
        return std::move(changed->step);
    };

    add_command(r, "orchestration_try_start_step", CommandMode::Sync,
                args(app("app"), state<AppState>("state"), arg<orch::TransitionOrchestrationStepInput>("input")),
                [](Shell& shell, AppState& state, orch::TransitionOrchestrationStepInput input) {
                    return orchestration_try_start_step(shell, state, std::move(input));
                });
    add_command(r, "orchestration_transition_step", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<orch::TransitionOrchestrationStepInput>("input")),
                [](Shell& shell, AppState& state, orch::TransitionOrchestrationStepInput input) -> Attempt {
                    std::expected<StepOutcome, std::string> moved;
                    // A start is passed on without the fence. Every other status takes the run's
                    // write fence first, so that settling a terminal and resolving the step are
                    // not interleaved with other holders of that fence.
                    if (input.status == Status::Running) {
                        moved = orchestration_transition_step_inner(state, run_effects(shell), std::move(input));
                    } else {
                        // The run id is read before the input is moved into the inner call below.
                        auto fence = state.orchestration_effect_lifecycle_fence(input.run_id);
                        if (!fence) return std::unexpected(fence.error());
                        FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
                        moved = orchestration_transition_step_inner(state, run_effects(shell), std::move(input));
                    }  // events go out after the fence is released
                    if (!moved) return std::unexpected(moved.error());
                    emit_events(shell, moved->events);
                    return std::move(moved->step);
                });
    add_command(r, "orchestration_complete_proven_step", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<orch::TransitionOrchestrationStepInput>("input")),
                [](Shell& shell, AppState& state, orch::TransitionOrchestrationStepInput const& input) -> Attempt {
                    // This command skips the renderer gate and calls the store's proof-based
                    // completion directly, with the fence held throughout.
                    auto fence = state.orchestration_effect_lifecycle_fence(input.run_id);
                    if (!fence) return std::unexpected(fence.error());
                    FairRwLock::WriteGuard hold = FairRwLock::write_owned(*fence);
                    auto done = orch::complete_v2_proven_step(*state.db, input);
                    if (!done) return std::unexpected(done.error().message());
                    emit_events(shell, done->events);  // while the fence is held
                    return std::move(done->step);
                });
    add_command(r, "orchestration_complete_agent_task", CommandMode::Async,
                args(app("app"), state<AppState>("state"), arg<orch::CompleteV2AgentTaskInput>("input")),
                [](Shell& shell, AppState& state, orch::CompleteV2AgentTaskInput const& input) -> Attempt {
                    // No fence is taken here because the inner function takes it itself, after its
                    // teardown hold. Both have been released by the time the events go out.
                    auto done = orchestration_complete_agent_task_inner(state, run_effects(shell), input);
                    if (!done) return std::unexpected(done.error());
                    emit_events(shell, done->events);
                    return std::move(done->step);
                });
    add_command(r, "orchestration_skip_step", CommandMode::Sync,
                args(app("app"), state<AppState>("state"), arg<std::string>("runId"), arg<std::string>("stepId"),
                     arg<std::optional<std::string>>("reason")),
                [emitted](Shell& shell, AppState& state, std::string const& run_id, std::string const& step_id,
                          std::optional<std::string> const& reason) {
                    return emitted(shell, orch::skip_orchestration_step(*state.db, run_id, step_id, reason));
                });
    add_command(r, "orchestration_retry_step", CommandMode::Sync,
                args(app("app"), state<AppState>("state"), arg<std::string>("runId"), arg<std::string>("stepId")),
                [emitted](Shell& shell, AppState& state, std::string const& run_id, std::string const& step_id) {
                    return emitted(shell, orch::retry_orchestration_step(*state.db, run_id, step_id));
                });
    add_command(r, "orchestration_reassign_step", CommandMode::Sync,
                args(app("app"), state<AppState>("state"), arg<orch::ReassignOrchestrationStepInput>("input")),
                [emitted](Shell& shell, AppState& state, orch::ReassignOrchestrationStepInput const& input) {
                    return emitted(shell, orch::reassign_orchestration_step(*state.db, input));
                });
    add_command(r, "orchestration_list_step_attempts", CommandMode::Sync,
                args(state<AppState>("state"), arg<std::string>("runId")),
                [](AppState& state, std::string const& run_id) -> std::expected<Attempts, std::string> {
                    auto detail = orch::get_orchestration_run(*state.db, run_id);
                    if (!detail) return std::unexpected(detail.error().message());
                    // Returns the attempts of all steps in the run, in the order they were loaded.
                    // The list is moved out of the local detail to avoid a copy.
                    return std::move(detail->steps);
                });
}

}  // namespace ravel::commands::orchestration
