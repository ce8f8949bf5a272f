/*
 * Decides whether version-2 steps and runs may count as finished, by looking for stored evidence
 * behind a status instead of accepting the status alone. A succeeded step is sent to the proof its
 * node kind needs, while a skipped one must be justified by a failed node whose frozen policy
 * allows the skip. Run success and dependency readiness apply this pair of checks to a list of
 * nodes; a merge barrier walks its whole ancestry and calls itself for nested barriers. The
 * answers describe the state the caller's transaction sees, so the write that relies on them
 * belongs in that same transaction.
 */
#include "orchestration/rules/run_success.h"

#include <deque>
#include <set>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/digests.h"
#include "orchestration/rules/gate_proofs.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

// A node's authored failure policy; a missing or non-text policy is "stop_run".
Result<std::string> failure_policy(OrchestrationRun const& run, std::string_view node_id) {
    Json const* authored = TRY(orchestration_authored_node(run.plan, node_id));
    Json const* policy = json_member(*authored, "failurePolicy");
    // The default has a wide effect: in validate_v2_skip_authority_tx a failed "stop_run" node
    // authorizes skipping other nodes wherever they stand in the graph, so a node authored without
    // a policy does this too.
    return policy && policy->is_string() ? policy->get<std::string>() : std::string("stop_run");
}

// The ids of the frozen plan's nodes, in plan order.
Result<std::vector<std::string>> frozen_node_ids(Json const& plan) {
    // One malformed node fails the whole call, so callers never work with a partial id list. An
    // empty node array is accepted and gives an empty list.
    Json const* nodes = json_member(plan, "nodes");
    if (!nodes || !nodes->is_array()) return std::unexpected(invalid_input("frozen V2 plan has no node list"));
    std::vector<std::string> ids;
    for (Json const& node : *nodes) {
        Json const* id = json_member(node, "id");
        if (!id || !id->is_string()) return std::unexpected(invalid_input("frozen V2 node has no id"));
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

// The result refers either into the graph or to a shared empty list, so a caller that keeps the
// reference must keep the graph alive as long. A node without an entry counts as having no
// parents.
std::vector<std::string> const& parents_of(GateGraph const& graph, std::string const& node) {
    static std::vector<std::string> const none;
    auto it = graph.parents.find(node);
    return it == graph.parents.end() ? none : it->second;
}

// A finished node: succeeded with its kind's proof or skipped with authority.
Result<void> proven_or_authorized_skip_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                          OrchestrationStepAttempt const& latest) {
    // Only success is tested here, so any other status would be judged as a skip. Callers must
    // first refuse everything but succeeded and skipped; otherwise a running step could pass
    // merely because a policy would have allowed skipping it.
    if (latest.status == OrchestrationStepStatus::Succeeded) return validate_v2_succeeded_step_proof_tx(tx, run, latest);
    return validate_v2_skip_authority_tx(tx, run, latest.node_id);
}

}  // namespace

// Copies the identity of the attempt and checks nothing. The proof is the caller's duty: gates and
// barriers are validated before minting, while the read-only agent path mints first and validates
// the updated row before it returns.
V2StepCompletionAuthority mint_v2_step_completion_authority(OrchestrationRun const& run,
                                                            OrchestrationStepAttempt const& step) {
    return {run.id, step.node_id, step.attempt};
}

// Run, node and attempt must all match, so permission minted for attempt 2 of a node is refused
// for its attempt 3. For legacy runs and for targets other than succeeded the authority is
// ignored, whether present or not.
Result<void> consume_v2_step_completion_authority(bool is_v2, OrchestrationStepStatus target, std::string_view run_id,
                                                  OrchestrationStepAttempt const& step,
                                                  std::optional<V2StepCompletionAuthority> authority) {
    if (!is_v2 || target != OrchestrationStepStatus::Succeeded) return {};
    constexpr std::string_view context = "Apply V2 terminal step transition failed";
    if (!authority) return std::unexpected(database_error(context, "backend completion authority was not minted"));
    if (authority->run_id == run_id && authority->step_id == step.node_id && authority->attempt == step.attempt)
        return {};
    return std::unexpected(database_error(context, "backend completion authority does not match the exact step attempt"));
}

// The event is matched against the attempt as it is passed in, by computing the binding afresh. A
// change to any value that enters the binding after the event was journaled therefore makes the
// proof fail. The step's status is not examined here.
Result<void> validate_v2_agent_task_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                  OrchestrationStepAttempt const& step) {
    if (!step.session_id)
        return std::unexpected(invalid_input(fmt::format("V2 agent task {} attempt {} has no backend-owned session binding",
                                                         step.node_id, step.attempt)));
    std::string const binding = TRY(v2_agent_completion_binding(run.id, step, *step.session_id));
    constexpr std::string_view context = "Read V2 agent completion proof failed";
    // The newest event for this exact attempt decides: an older one with the right binding does
    // not help if a later one differs. Events of other attempts are filtered out, so a completion
    // journaled for attempt 1 cannot prove attempt 2 after a retry.
    auto stmt = TRY(in_context(
        tx.prepare("SELECT payload_json FROM orchestration_events WHERE run_id = ?1 AND step_id = ?2 "
                   "AND event_type = 'step.agent_completed' "
                   "AND CAST(json_extract(payload_json, '$.attempt') AS INTEGER) = ?3 ORDER BY seq DESC LIMIT 1"),
        context));
    TRY_VOID(in_context(stmt.bind_all(run.id, step.node_id, step.attempt), context));
    if (!TRY(in_context(stmt.step(), context)))
        return std::unexpected(invalid_input(
            fmt::format("V2 agent task {} attempt {} has no backend completion proof", step.node_id, step.attempt)));
    auto payload = parse_json(stmt.column_text(0));
    if (!payload) return std::unexpected(database_error(context, payload.error()));
    // A missing key or a value that is not text counts as a mismatch, so an incomplete payload
    // ends in the same refusal as a wrong one.
    auto text_is = [&](std::string_view key, std::string_view expected) {
        Json const* value = json_member(*payload, key);
        return value && value->is_string() && value->get<std::string>() == expected;
    };
    if (!text_is("attemptId", step.id) || !text_is("sessionId", *step.session_id) || !text_is("binding", binding))
        return std::unexpected(invalid_input(
            fmt::format("V2 agent task {} attempt {} has an invalid backend completion proof", step.node_id, step.attempt)));
    return {};
}

// Walks breadth-first from the direct parents up to the roots and stops at the first ancestor that
// is unfinished or lacks its proof. The barrier's own attempt is never read, so the check works
// both before and after the barrier is marked succeeded.
Result<void> validate_v2_merge_barrier_completion_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                     std::string_view barrier_id) {
    GateGraph const graph = TRY(orchestration_gate_graph(run.plan));
    std::string const barrier(barrier_id);
    std::vector<std::string> const& direct = parents_of(graph, barrier);
    // Without this refusal a barrier with no parents would skip the loop and succeed with nothing
    // proven.
    if (direct.empty())
        return std::unexpected(invalid_input(fmt::format("merge barrier {} has no frozen upstream authority", barrier)));
    std::deque<std::string> queue(direct.begin(), direct.end());
    std::set<std::string> visited;
    while (!queue.empty()) {
        std::string const node_id = std::move(queue.front());
        queue.pop_front();
        // In a diamond, where A feeds B and C and both feed the barrier, A is queued twice but
        // checked once.
        if (!visited.insert(node_id).second) continue;
        Json const* node = TRY(orchestration_plan_node(run.plan, node_id));
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, node_id, std::nullopt));
        if (latest.status == OrchestrationStepStatus::Succeeded) {
            auto kind = orchestration_node_kind(*node);
            if (!kind)
                return std::unexpected(
                    invalid_input(fmt::format("merge barrier {} ancestor {} has no kind", barrier, node_id)));
            if (*kind == "merge") {
                // The nested call keeps its own visited set, and this walk still queues the nested
                // barrier's parents afterwards, so shared ancestors are checked more than once.
                // The recursion ends only because it moves towards the roots, which requires a
                // graph without cycles.
                TRY_VOID(validate_v2_merge_barrier_completion_tx(tx, run, node_id));
            } else if (*kind == "agent_task" && orchestration_node_is_writer(*node)) {
                // A writer must show its merge proof; the journaled agent completion that suffices
                // for a read-only agent task is not accepted in its place.
                TRY_VOID(completed_writer_merge_proof_tx(tx, run.id, latest));
            } else if (*kind == "agent_task") {
                TRY_VOID(validate_v2_agent_task_completion_tx(tx, run, latest));
            } else if (*kind == "review_gate") {
                TRY_VOID(review_gate_completion_output_tx(tx, run, latest));
            } else if (*kind == "command_gate") {
                TRY_VOID(command_gate_completion_output_tx(tx, run, latest, *node));
            } else if (*kind == "approval_gate") {
                TRY_VOID(approval_gate_completion_output_tx(tx, run, latest));
            } else {
                return std::unexpected(
                    invalid_input(fmt::format("merge barrier {} has unsupported ancestor kind {}", barrier, *kind)));
            }
        } else if (latest.status == OrchestrationStepStatus::Skipped) {
            TRY_VOID(validate_v2_skip_authority_tx(tx, run, node_id));
        } else {
            return std::unexpected(invalid_input(fmt::format("merge barrier {} has incomplete ancestor {} ({})", barrier,
                                                             node_id, as_str(latest.status))));
        }
        // Parents are queued for skipped nodes as well, so a skip does not hide what lies above
        // it. If A failed with "skip_dependents" and B was skipped because of it, a barrier behind
        // B accepts B but then refuses A, whose latest attempt is failed.
        for (std::string const& parent : parents_of(graph, node_id)) queue.push_back(parent);
    }
    return {};
}

// Does not look at the step's status, because authorize_v2_proven_step_success_tx also calls it
// for steps that are still active. Callers that need a finished step must check that themselves.
Result<void> validate_v2_succeeded_step_proof_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                 OrchestrationStepAttempt const& step) {
    Json const* node = TRY(orchestration_plan_node(run.plan, step.node_id));
    auto kind = orchestration_node_kind(*node);
    if (!kind) return std::unexpected(invalid_input(fmt::format("V2 node {} has no terminal kind", step.node_id)));
    // A barrier has no evidence of its own; its proof is the state of its ancestors, so only the
    // node id is passed on.
    if (*kind == "merge") return validate_v2_merge_barrier_completion_tx(tx, run, step.node_id);
    if (*kind == "agent_task") {
        if (!orchestration_node_is_writer(*node)) return validate_v2_agent_task_completion_tx(tx, run, step);
        // The returned proof is dropped because only its existence matters here; a failure still
        // leaves through the macro.
        TRY_VOID(completed_writer_merge_proof_tx(tx, run.id, step));
        return {};
    }
    if (*kind == "review_gate") return validate_review_gate_completion_tx(tx, run, step);
    if (*kind == "command_gate") return validate_command_gate_completion_tx(tx, run, step, *node);
    if (*kind == "approval_gate") {
        TRY_VOID(approval_gate_completion_output_tx(tx, run, step));
        return {};
    }
    return std::unexpected(
        invalid_input(fmt::format("V2 node {} has unsupported terminal kind {}", step.node_id, *kind)));
}

// Two kinds of failure authorize a skip: an ancestor that failed under "skip_dependents", or any
// other node of the plan that failed under "stop_run". Only latest attempts count, so a successful
// retry of the failed node withdraws the authority. Legacy runs pass unchecked.
Result<void> validate_v2_skip_authority_tx(OrchestrationTx& tx, OrchestrationRun const& run, std::string_view step_id) {
    if (!TRY(orchestration_run_is_v2(run))) return {};
    std::string const self(step_id);
    Json const* node = TRY(orchestration_plan_node(run.plan, self));
    auto kind = orchestration_node_kind(*node);
    if (!kind) return std::unexpected(invalid_input(fmt::format("V2 node {} has no kind", self)));
    GateGraph const graph = TRY(orchestration_gate_graph(run.plan));

    // Breadth-first over the ancestors, each once.
    auto ancestors = [&] {
        std::vector<std::string> order;
        std::set<std::string> seen;
        std::deque<std::string> queue;
        for (std::string const& parent : parents_of(graph, self)) queue.push_back(parent);
        while (!queue.empty()) {
            std::string id = std::move(queue.front());
            queue.pop_front();
            if (!seen.insert(id).second) continue;
            // The parents must be queued before the id is moved into the result, since the move
            // may leave it empty.
            for (std::string const& parent : parents_of(graph, id)) queue.push_back(parent);
            order.push_back(std::move(id));
        }
        return order;
    }();
    // Position in the graph matters for this policy. If A feeds B and B feeds C, a failure of A
    // can authorize skipping C, but not a node that has no path from A.
    for (std::string const& ancestor : ancestors) {
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, ancestor, std::nullopt));
        std::string const policy = TRY(failure_policy(run, ancestor));
        if (latest.status == OrchestrationStepStatus::Failed && policy == "skip_dependents") return {};
    }
    // Here position does not matter, since "stop_run" concerns the whole run: a failed node in one
    // branch also authorizes skipping nodes in an unrelated branch. The node itself is left out so
    // that its own failure cannot justify its skip.
    for (std::string const& other : TRY(frozen_node_ids(run.plan))) {
        if (other == self) continue;
        if (TRY(failure_policy(run, other)) != "stop_run") continue;
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, other, std::nullopt));
        if (latest.status == OrchestrationStepStatus::Failed) return {};
    }
    // From here on the skip is refused in every case; the remaining branches only choose the most
    // specific message. A new rule that permits a skip has to stand above this point.
    if (orchestration_node_is_writer(*node) || *kind == "merge")
        return std::unexpected(invalid_input(
            fmt::format("V2 {} node {} cannot be skipped because it carries integration authority", *kind, self)));
    if (*kind == "review_gate" || *kind == "command_gate" || *kind == "approval_gate") {
        for (std::string const& ancestor : ancestors) {
            Json const* upstream = TRY(orchestration_plan_node(run.plan, ancestor));
            if (orchestration_node_is_writer(*upstream))
                return std::unexpected(invalid_input(
                    fmt::format("V2 gate {} cannot be skipped because it protects writer {}", self, ancestor)));
        }
    }
    return std::unexpected(invalid_input(fmt::format("V2 node {} has no explicit frozen policy authorizing skip", self)));
}

// Compares the stored nodes with the plan first, then asks each node for its proof or authority,
// so a success status alone is not enough for the run.
Result<void> validate_v2_run_success_tx(OrchestrationTx& tx, OrchestrationRun const& run) {
    if (!TRY(orchestration_run_is_v2(run))) return {};
    std::vector<std::string> const ids = TRY(frozen_node_ids(run.plan));
    std::set<std::string> const planned(ids.begin(), ids.end());
    std::set<std::string> durable;
    {
        auto stmt = TRY(in_context(tx.prepare("SELECT DISTINCT node_id FROM orchestration_step_attempts WHERE run_id = ?1"),
                                   "Prepare V2 terminal node audit failed"));
        TRY_VOID(in_context(stmt.bind(1, run.id), "Read V2 terminal node audit failed"));
        while (TRY(in_context(stmt.step(), "Decode V2 terminal node audit failed"))) durable.insert(stmt.column_text(0));
    }
    // The sets must be equal in both directions. With a plan of A, B and C, stored rows for only A
    // and B fail, and so do rows for A, B, C and D. Several attempts of one node count once.
    if (durable != planned)
        return std::unexpected(invalid_input("V2 run cannot succeed because durable step ids differ from its frozen plan"));
    for (std::string const& id : planned) {
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, id, std::nullopt));
        if (latest.status != OrchestrationStepStatus::Succeeded && latest.status != OrchestrationStepStatus::Skipped)
            return std::unexpected(
                invalid_input(fmt::format("V2 run cannot succeed while node {} is {}", id, as_str(latest.status))));
        TRY_VOID(proven_or_authorized_skip_tx(tx, run, latest));
    }
    return {};
}

// Checks direct dependencies only and leaves the deeper ancestry to the proof of each one. An
// empty list means the node is ready at once, whereas a missing list is an error, so a malformed
// node cannot start by accident.
Result<void> validate_v2_step_dependencies_ready_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                                    std::string_view step_id) {
    Json const* node = TRY(orchestration_plan_node(run.plan, step_id));
    Json const* dependencies = json_member(*node, "dependencies");
    if (!dependencies || !dependencies->is_array())
        return std::unexpected(invalid_input(fmt::format("V2 node {} has no dependency list", step_id)));
    for (Json const& dependency : *dependencies) {
        if (!dependency.is_string())
            return std::unexpected(invalid_input(fmt::format("V2 node {} has an invalid dependency id", step_id)));
        std::string const id = dependency.get<std::string>();
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, id, std::nullopt));
        if (latest.status != OrchestrationStepStatus::Succeeded && latest.status != OrchestrationStepStatus::Skipped)
            return std::unexpected(invalid_input(fmt::format("V2 node {} is not ready because dependency {} is {}",
                                                             step_id, id, as_str(latest.status))));
        TRY_VOID(proven_or_authorized_skip_tx(tx, run, latest));
    }
    return {};
}

}  // namespace ravel::orchestration
