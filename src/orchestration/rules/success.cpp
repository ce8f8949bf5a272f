/*
 * Turns proven version-2 steps into stored successes. Gates and merge barriers get a uniform
 * completion built from their proof, read-only agent tasks get one from their terminal
 * attestation, and agent writers are left untouched. Both paths meet in one update that demands an
 * authority for the exact attempt, is fenced on the status read earlier, and journals the change.
 * The order differs: gates are proven before the write, while an agent's completion event is
 * journaled first, its row updated next, and the two compared last. A separate comparison tells
 * whether a repeated success request agrees with what is already stored.
 */
#include "orchestration/rules/success.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/attestations.h"
#include "orchestration/rules/digests.h"
#include "orchestration/rules/gate_proofs.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

// These are the statuses a success may start from. Succeeded is not among them, so applying a
// success to an already succeeded attempt is refused instead of being journaled twice.
bool active(OrchestrationStepStatus status) {
    using S = OrchestrationStepStatus;
    return status == S::Running || status == S::Verifying || status == S::WaitingApproval || status == S::Merging;
}

// Validation comes first, so the output is only built for a barrier whose whole ancestry holds.
// The output itself lists just the direct parents, with the attempt and status that were found.
Result<Json> merge_barrier_output_tx(OrchestrationTx& tx, OrchestrationRun const& run, std::string const& node_id) {
    TRY_VOID(validate_v2_merge_barrier_completion_tx(tx, run, node_id));
    GateGraph const graph = TRY(orchestration_gate_graph(run.plan));
    std::vector<std::string> parents;
    if (auto it = graph.parents.find(node_id); it != graph.parents.end()) parents = it->second;
    // Sorting makes the output independent of the order in the graph and is also needed for the
    // next step, since std::unique drops only neighbouring duplicates. Parents b, a, b become a,
    // b.
    std::sort(parents.begin(), parents.end());
    parents.erase(std::unique(parents.begin(), parents.end()), parents.end());
    Json dependencies = Json::array();
    for (std::string const& parent : parents) {
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, parent, std::nullopt));
        Json entry = Json::object();
        entry["node"] = parent;
        entry["attempt"] = latest.attempt;
        entry["status"] = std::string(as_str(latest.status));
        dependencies.push_back(std::move(entry));
    }
    Json output = Json::object();
    output["kind"] = "merge_barrier";
    output["node"] = node_id;
    output["dependencies"] = std::move(dependencies);
    return output;
}

}  // namespace

// Builds the success request from stored evidence alone, so no caller can supply its own output or
// usage for a gate. Agent tasks are refused because their output and usage come from an
// attestation.
Result<TransitionOrchestrationStepInput> canonical_v2_proven_step_completion_tx(OrchestrationTx& tx,
                                                                                OrchestrationRun const& run,
                                                                                OrchestrationStepAttempt const& step) {
    Json const* node = TRY(orchestration_plan_node(run.plan, step.node_id));
    auto kind = orchestration_node_kind(*node);
    if (!kind)
        return std::unexpected(invalid_input(fmt::format("V2 node {} has no proof-only completion kind", step.node_id)));
    Json output;
    if (*kind == "merge") {
        output = TRY(merge_barrier_output_tx(tx, run, step.node_id));
    } else if (*kind == "agent_task") {
        return std::unexpected(
            invalid_input(fmt::format("V2 agent task {} cannot use proof-only gate completion", step.node_id)));
    } else if (*kind == "review_gate") {
        output = TRY(review_gate_completion_output_tx(tx, run, step));
    } else if (*kind == "command_gate") {
        output = TRY(command_gate_completion_output_tx(tx, run, step, *node));
    } else if (*kind == "approval_gate") {
        output = TRY(approval_gate_completion_output_tx(tx, run, step));
    } else {
        return std::unexpected(invalid_input(
            fmt::format("V2 node {} has unsupported proof-only completion kind {}", step.node_id, *kind)));
    }
    TransitionOrchestrationStepInput completion;
    completion.run_id = run.id;
    completion.step_id = step.node_id;
    completion.attempt = step.attempt;
    completion.status = OrchestrationStepStatus::Succeeded;
    completion.output = std::move(output);
    // Explicit zeros differ from unset values: the update then stores a known cost of 0.0 and
    // overwrites both token counts with 0. Left unset, the cost would be stored as unknown and the
    // old token counts would stay.
    completion.cost_usd = 0.0;
    completion.input_tokens = 0;
    completion.output_tokens = 0;
    return completion;
}

// Validates the proof and only then mints the authority. An empty result means the run is not
// version 2 and needs none; a missing proof is an error, not an empty result.
Result<std::optional<V2StepCompletionAuthority>> authorize_v2_proven_step_success_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step) {
    if (!TRY(orchestration_run_is_v2(run))) return std::optional<V2StepCompletionAuthority>();
    Json const* node = TRY(orchestration_plan_node(run.plan, step.node_id));
    // A writer that has not yet succeeded is turned away even if its proof exists. One that is
    // already succeeded may pass on to the proof check, which allows an existing success to be
    // confirmed again.
    if (orchestration_node_is_writer(*node) && step.status != OrchestrationStepStatus::Succeeded)
        return std::unexpected(
            invalid_input(fmt::format("V2 writer {} may succeed only inside the backend merge fence", step.node_id)));
    TRY_VOID(validate_v2_succeeded_step_proof_tx(tx, run, step));
    return std::optional(mint_v2_step_completion_authority(run, step));
}

// Performs the update, the journal entry and the read-back in the caller's transaction. It does
// not validate any proof itself and relies on the authority for that.
Result<std::pair<OrchestrationStepAttempt, OrchestrationEvent>> apply_v2_succeeded_step_tx(
    OrchestrationTx& tx, OrchestrationRun const& run, OrchestrationStepAttempt const& step,
    TransitionOrchestrationStepInput const& input, std::optional<V2StepCompletionAuthority> authority,
    std::string_view trigger, std::int64_t now) {
    if (input.status != OrchestrationStepStatus::Succeeded)
        return std::unexpected(database_error("Apply V2 terminal step transition failed",
                                              "backend completion endpoint received a non-success target"));
    // The flag is fixed to true, so a missing authority is always refused on this path, whatever
    // the plan's version.
    TRY_VOID(consume_v2_step_completion_authority(true, OrchestrationStepStatus::Succeeded, run.id, step,
                                                  std::move(authority)));
    if (!active(step.status))
        return std::unexpected(
            invalid_input(fmt::format("step status cannot transition from {} to succeeded", as_str(step.status))));
    std::optional<std::string> output_text;
    if (input.output) output_text = TRY(json_string(*input.output, "step output"));
    {
        constexpr std::string_view context = "Apply backend V2 step completion failed";
        // Unset session, worktree, branch, output and token values keep what the row holds, but
        // cost does not: an unset cost stores 0.0 with the known flag 0, even over an earlier
        // figure, while a cost of 0.25 stores 0.25 with the flag 1. Any old error message is
        // cleared.
        auto stmt = TRY(in_context(
            tx.prepare("UPDATE orchestration_step_attempts SET status = 'succeeded', session_id = COALESCE(?1, "
                       "session_id), worktree_path = COALESCE(?2, worktree_path), branch = COALESCE(?3, branch), "
                       "output_json = COALESCE(?4, output_json), error_message = NULL, cost_usd = COALESCE(?5, 0.0), "
                       "cost_usd_known = CASE WHEN ?5 IS NULL THEN 0 ELSE 1 END, input_tokens = COALESCE(?6, "
                       "input_tokens), output_tokens = COALESCE(?7, output_tokens), finished_at = ?8, updated_at = ?8 "
                       "WHERE id = ?9 AND status = ?10"),
            context));
        TRY_VOID(in_context(stmt.bind_all(input.session_id, input.worktree_path, input.branch, output_text,
                                          input.cost_usd, input.input_tokens, input.output_tokens, now, step.id,
                                          as_str(step.status)),
                            context));
        // The update also requires the status that was read into the step. If the row has since
        // moved from running to failed, for example, no row changes and the call fails before
        // anything is journaled.
        if (TRY(in_context(stmt.run(), context)) != 1)
            return std::unexpected(database_error(context, "step lost its exact active status fence"));
    }
    // Follows the same fallback as the update, so the event names the session that the row now
    // holds.
    std::optional<std::string> const session = input.session_id ? input.session_id : step.session_id;
    Json payload = Json::object();
    payload["attempt"] = step.attempt;
    payload["from"] = std::string(as_str(step.status));
    payload["to"] = "succeeded";
    payload["sessionId"] = session ? Json(*session) : Json(nullptr);
    payload["error"] = nullptr;
    payload["trigger"] = std::string(trigger);
    OrchestrationEvent event = TRY(append_event_tx(tx, run.id, step.node_id, "step.status_changed", payload, now));
    // Reads the exact attempt back, so the caller gets the values that the fallbacks in the update
    // produced and not the outdated copy passed in.
    OrchestrationStepAttempt updated = TRY(read_step_tx(tx, run.id, step.node_id, step.attempt));
    return std::pair{std::move(updated), std::move(event)};
}

// Only values the request supplies are compared; an unset one matches anything. The run, node,
// attempt and status are not compared, so the caller must already have picked the right stored
// attempt.
bool v2_success_replay_matches(OrchestrationStepAttempt const& stored, TransitionOrchestrationStepInput const& input) {
    auto text_matches = [](std::optional<std::string> const& given, std::optional<std::string> const& value) {
        return !given || (value && *value == *given);
    };
    if (!text_matches(input.session_id, stored.session_id) || !text_matches(input.worktree_path, stored.worktree_path) ||
        !text_matches(input.branch, stored.branch))
        return false;
    if (input.output && !json_equal(*input.output, stored.output)) return false;
    // The update clears the error message on success, so a request that carries an error cannot be
    // a repeat of one.
    if (input.error) return false;
    // A supplied cost needs a stored one that is exactly equal, with no tolerance: 0.1 does not
    // match 0.1000001, and 0.0 does not match an unknown cost.
    if (input.cost_usd && (!stored.cost_usd || !(*stored.cost_usd == *input.cost_usd))) return false;
    if (input.input_tokens && *input.input_tokens != stored.input_tokens) return false;
    if (input.output_tokens && *input.output_tokens != stored.output_tokens) return false;
    return true;
}

// Worktree and branch stay unset so that the update keeps the stored ones. An attestation without
// a cost leads to a cost marked unknown, not to a known zero.
TransitionOrchestrationStepInput agent_completion_input(std::string_view run_id, OrchestrationStepAttempt const& step,
                                                        std::string_view session_id,
                                                        OrchestrationAgentTerminalAttestation const& attestation) {
    TransitionOrchestrationStepInput input;
    input.run_id = std::string(run_id);
    input.step_id = step.node_id;
    input.attempt = step.attempt;
    input.status = OrchestrationStepStatus::Succeeded;
    input.session_id = std::string(session_id);
    input.output = attestation.output;
    input.cost_usd = attestation.cost_usd;
    input.input_tokens = attestation.input_tokens;
    input.output_tokens = attestation.output_tokens;
    return input;
}

// Must run before the row is updated, with the step as it was read. It computes the binding for
// the row as it will look after the update, which is what the later validation recomputes.
Result<OrchestrationEvent> append_agent_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                      OrchestrationStepAttempt const& step,
                                                      TransitionOrchestrationStepInput const& completion,
                                                      std::int64_t now) {
    // This copy has to mirror the update: output and tokens change only when supplied, while cost
    // is always replaced. If the two drift apart in a value the binding covers, the validation
    // after the write fails.
    OrchestrationStepAttempt after = step;
    after.status = OrchestrationStepStatus::Succeeded;
    if (completion.output) after.output = *completion.output;
    after.cost_usd = completion.cost_usd;
    if (completion.input_tokens) after.input_tokens = *completion.input_tokens;
    if (completion.output_tokens) after.output_tokens = *completion.output_tokens;
    std::string const session = completion.session_id.value_or(std::string());
    std::string const binding = TRY(v2_agent_completion_binding(run.id, after, session));
    Json payload = Json::object();
    // These keys are read back by validate_v2_agent_task_completion_tx, which selects the event by
    // "attempt" and compares the attempt id, session id and binding. Renaming one here without
    // changing the reader breaks every new completion.
    payload["attempt"] = step.attempt;
    payload["attemptId"] = step.id;
    payload["sessionId"] = session;
    payload["binding"] = binding;
    payload["authorityVersion"] = 1;
    return append_event_tx(tx, run.id, step.node_id, "step.agent_completed", payload, now);
}

// An empty result means there is nothing to apply now, and errors are kept for real refusals. The
// events are returned in the order they were journaled: one for gates and barriers, two for
// agents.
Result<std::optional<AppliedSuccess>> apply_v2_success_first_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                                OrchestrationStepAttempt const& step, Json const& node,
                                                                std::int64_t now) {
    auto kind = orchestration_node_kind(node);
    if (!kind) return std::unexpected(invalid_input(fmt::format("V2 node {} has no kind", step.node_id)));
    if (*kind != "agent_task") {
        auto completion = canonical_v2_proven_step_completion_tx(tx, run, step);
        if (!completion) {
            // The decision rests on the wording of the message: this prefix is read as "not
            // provable yet" and gives an empty result, while any other error is passed on.
            // Changing the error text elsewhere would change the control flow here.
            if (completion.error().message().starts_with("Database error: Invalid orchestration request:"))
                return std::optional<AppliedSuccess>();
            return std::unexpected(completion.error());
        }
        auto authority = TRY(authorize_v2_proven_step_success_tx(tx, run, step));
        if (!authority) return std::optional<AppliedSuccess>();
        auto [updated, event] = TRY(apply_v2_succeeded_step_tx(tx, run, step, *completion, std::move(authority),
                                                              "step.backend_proof_validated", now));
        return std::optional(AppliedSuccess{std::move(updated), {std::move(event)}});
    }
    if (orchestration_node_is_writer(node)) return std::optional<AppliedSuccess>();
    auto attestation = TRY(read_agent_terminal_attestation_tx(
        tx, run.id, step.node_id, step.attempt,
        step.session_id ? std::optional<std::string_view>(*step.session_id) : std::nullopt));
    // No attestation, or one with another outcome, leaves the step as it is; this function records
    // successes only.
    if (!attestation || attestation->outcome != OrchestrationTerminalOutcome::Succeeded)
        return std::optional<AppliedSuccess>();
    Json const* workspace = json_member(node, "workspace");
    Json const* access = workspace ? json_member(*workspace, "access") : nullptr;
    // An absent workspace, an absent access value and any value other than "read_only" are all
    // refused. This happens before the first write, so the refusal leaves no event behind.
    if (!access || *access != "read_only")
        return std::unexpected(invalid_input(
            fmt::format("V2 agent success proof requires read-only workspace authority for {}", step.node_id)));
    TransitionOrchestrationStepInput const completion = agent_completion_input(run.id, step, *step.session_id, *attestation);
    OrchestrationEvent completed = TRY(append_agent_completion_tx(tx, run, step, completion, now));
    auto [updated, changed] = TRY(apply_v2_succeeded_step_tx(tx, run, step, completion,
                                                            mint_v2_step_completion_authority(run, step),
                                                            "step.agent_completed", now));
    // Checks the row as stored against the event just journaled. Both writes have been issued by
    // now and nothing here undoes them, so on an error the caller must not commit the transaction.
    TRY_VOID(validate_v2_agent_task_completion_tx(tx, run, updated));
    return std::optional(AppliedSuccess{std::move(updated), {std::move(completed), std::move(changed)}});
}

}  // namespace ravel::orchestration
