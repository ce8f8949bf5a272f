/*
 * Decides whether an approval may stand, by holding the request against the run's frozen plan and
 * the step attempts stored in the same transaction. validate_bound_approval_plan_tx branches on
 * the kind of approval; a tool approval for a writer goes on to the producer check and then to the
 * workspace check. A refusal comes back as an invalid-input error, while a failed read is passed
 * up with its own error. The bound check reads the attempt named in the request and does not ask
 * whether it is the latest, which is the separate job of validate_latest_approval_attempt_tx.
 */
#include "orchestration/rules/approvals.h"

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"
#include "storage/startup_repairs.h"

namespace ravel::orchestration {

namespace {

bool is_kind(Json const& node, std::string_view kind) {
    return orchestration_node_kind(node) == std::optional<std::string_view>(kind);
}

}  // namespace

// Passing no attempt number to read_step_tx asks for the latest one. If the step has been retried
// and stands at attempt 2, an approval of attempt 1 is refused as stale.
Result<void> validate_latest_approval_attempt_tx(OrchestrationTx& tx, std::string_view run_id,
                                                 std::string_view step_id, std::int64_t attempt) {
    OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run_id, step_id, std::nullopt));
    if (latest.attempt != attempt)
        return std::unexpected(invalid_input(fmt::format("approval attempt {} is stale for step {}; latest attempt is {}",
                                                         attempt, step_id, latest.attempt)));
    return {};
}

namespace {

// The first producer of the gate (the writer aside) whose latest attempt has
// not succeeded, with that attempt's status.
Result<std::optional<std::pair<std::string, OrchestrationStepStatus>>> first_unready_producer_tx(
    OrchestrationTx& tx, std::string_view run_id, std::string_view writer_id, std::string_view gate_id,
    GateAdjacency const& producers) {
    auto it = producers.find(std::string(gate_id));
    // A gate absent from the map has no producers to wait for and counts as ready.
    if (it == producers.end()) return std::nullopt;
    for (std::string const& producer : it->second) {
        // The gate runs before the writer's merge, when the writer itself has not yet succeeded;
        // counting it would keep the gate from ever becoming ready.
        if (producer == writer_id) continue;
        // The latest attempt decides, so an earlier success no longer counts once a newer attempt
        // is running or has failed.
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run_id, producer, std::nullopt));
        if (latest.status != OrchestrationStepStatus::Succeeded) return std::pair{producer, latest.status};
    }
    return std::nullopt;
}

}  // namespace

Result<bool> gate_dependencies_are_ready_tx(OrchestrationTx& tx, std::string_view run_id, std::string_view writer_id,
                                            std::string_view gate_id, GateAdjacency const& producers) {
    return !TRY(first_unready_producer_tx(tx, run_id, writer_id, gate_id, producers)).has_value();
}

// Shares its search with gate_dependencies_are_ready_tx, so the two cannot disagree; this one
// names the first producer that holds the gate back.
Result<void> validate_gate_dependencies_ready_tx(OrchestrationTx& tx, std::string_view run_id,
                                                 std::string_view writer_id, std::string_view gate_id,
                                                 GateAdjacency const& producers) {
    if (auto unready = TRY(first_unready_producer_tx(tx, run_id, writer_id, gate_id, producers)))
        return std::unexpected(invalid_input(fmt::format("gate {} is not ready because producer {} is {}", gate_id,
                                                         unready->first, as_str(unready->second))));
    return {};
}

// Finds the session whose worktree is cwd, then checks its parent checkout and its status. The
// given cwd is compared as it stands with canonical keys, so it must already be in canonical form
// or nothing matches.
Result<void> validate_managed_command_workspace_tx(OrchestrationTx& tx, std::string_view project_path,
                                                   OrchestrationStepAttempt const& step, bool standalone,
                                                   std::string_view cwd) {
    std::string expected_path;
    if (standalone) {
        // A standalone gate must run in a worktree taken from the project itself. Otherwise the
        // parent is the writer's own worktree: with the writer in /w/a, a closed session with
        // project /w/a and worktree /w/b allows cwd /w/b.
        expected_path = std::string(project_path);
    } else if (step.worktree_path) {
        expected_path = *step.worktree_path;
    } else {
        return std::unexpected(
            invalid_input(fmt::format("writer {} has no frozen worktree for its command gate", step.node_id)));
    }
    auto expected = storage::canonical_workspace_key(expected_path);
    if (!expected)
        return std::unexpected(
            invalid_input(fmt::format("cannot canonicalize command workspace parent: {}", expected.error().message())));
    struct Row {
        std::string project_path, worktree_path, status;
    };
    // The rows are copied out so that the statement ends with the inner block, before any path is
    // canonicalized.
    std::vector<Row> rows;
    {
        auto stmt = TRY(in_context(tx.prepare("SELECT project_path, worktree_path, status FROM sessions WHERE isolation "
                                              "= 'worktree' AND worktree_path IS NOT NULL"),
                                   "Prepare managed command workspace validation failed"));
        while (TRY(in_context(stmt.step(), "Decode managed command workspace validation failed")))
            rows.push_back({stmt.column_text(0), stmt.column_text(1), stmt.column_text(2)});
    }
    for (Row const& row : rows) {
        auto worktree = storage::canonical_workspace_key(row.worktree_path);
        // A stored worktree that cannot be canonicalized is passed over, so one stale session does
        // not block the others. Once the worktree matches, a parent that cannot be canonicalized
        // is an error.
        if (!worktree || *worktree != cwd) continue;
        auto parent = storage::canonical_workspace_key(row.project_path);
        if (!parent)
            return std::unexpected(
                invalid_input(fmt::format("cannot canonicalize managed workspace parent: {}", parent.error().message())));
        if (*parent != *expected)
            return std::unexpected(invalid_input("command cwd belongs to a different checkout than the frozen step"));
        if (row.status == "closed") return {};
        return std::unexpected(invalid_input("command cwd is not a closed Ravelthorn worktree"));
    }
    return std::unexpected(invalid_input("command cwd is not a worktree managed by Ravelthorn"));
}

Result<void> validate_bound_approval_plan_tx(OrchestrationTx& tx, OrchestrationRun const& run,
                                             BoundApprovalRequest const& r) {
    Json const* step_node = TRY(orchestration_plan_node(run.plan, r.step_id));
    OrchestrationStepAttempt const step = TRY(read_step_tx(tx, run.id, r.step_id, r.attempt));
    // The graph is built before the kind is looked at, so a plan whose graph cannot be built fails
    // every kind of approval.
    GateGraph const graph = TRY(orchestration_gate_graph(run.plan));
    bool const writer = orchestration_node_is_writer(*step_node);
    // This binding key is a reserved word and not a node id, so it has to be handled before the
    // next branch looks the key up in the plan.
    if (r.kind == "merge" && r.binding_key == "policy_merge_approval") {
        if (orchestration_policy_enabled(run, "requireMergeApproval") && r.snapshot_sha && writer) return {};
        return std::unexpected(invalid_input("policy merge approval is not enabled for this frozen writer snapshot"));
    }
    if (r.kind == "merge") {
        Json const* gate = TRY(orchestration_plan_node(run.plan, r.binding_key));
        bool eligible = is_kind(*gate, "approval_gate") && r.snapshot_sha && writer;
        // The graph checks run in turn and stop at the first failure. The descendant search
        // follows children and the foreign-writer search follows parents; exchanging the maps
        // would reverse the question.
        if (eligible) eligible = TRY(gate_is_authored_descendant(run.plan, r.step_id, r.binding_key, graph.children));
        if (eligible) eligible = !TRY(gate_has_foreign_writer_ancestor(run.plan, r.step_id, r.binding_key, graph.parents));
        if (eligible) return {};
        return std::unexpected(invalid_input("merge approval does not bind an eligible authored gate for this writer"));
    }
    if (r.kind == "step") {
        if (r.binding_key == r.step_id && is_kind(*step_node, "approval_gate")) return {};
        return std::unexpected(invalid_input("step approval must bind the exact authored approval_gate node"));
    }
    if (r.kind == "tool") {
        Json const* gate = TRY(orchestration_plan_node(run.plan, r.binding_key));
        if (!r.command) return std::unexpected(invalid_input("tool command is missing"));
        if (!r.cwd) return std::unexpected(invalid_input("tool cwd is missing"));
        if (!r.timeout_ms) return std::unexpected(invalid_input("tool timeoutMs is missing"));
        Json const* command = json_member(*gate, "command");
        Json const* timeout = json_member(*gate, "timeoutMs");
        Json const* workspace = json_member(*gate, "workspace");
        Json const* access = workspace ? json_member(*workspace, "access") : nullptr;
        auto const frozen_timeout = timeout ? json_non_negative_integer(*timeout) : std::nullopt;
        // The request must repeat the frozen command exactly, so "make test" does not cover "make
        // test -j4". A missing or unusable frozen timeout leaves the optional empty and is refused
        // too, as is a request without a snapshot.
        bool const same = r.snapshot_sha && is_kind(*gate, "command_gate") && command && command->is_string() &&
                          command->get<std::string>() == *r.command && frozen_timeout &&
                          *frozen_timeout == *r.timeout_ms && access && *access == "read_only";
        if (!same) return std::unexpected(invalid_input("tool approval differs from the frozen command_gate definition"));
        // A gate bound to itself is its own step, so it needs neither the frontier nor the
        // producer check.
        if (r.binding_key == r.step_id)
            return validate_managed_command_workspace_tx(tx, run.project_path, step, true, *r.cwd);
        bool eligible = writer;
        if (eligible) eligible = TRY(gate_is_first_premerge_frontier(run.plan, r.step_id, r.binding_key, graph.children));
        if (eligible) eligible = !TRY(gate_has_foreign_writer_ancestor(run.plan, r.step_id, r.binding_key, graph.parents));
        if (!eligible)
            return std::unexpected(invalid_input("command gate is not an eligible pre-merge frontier for this writer"));
        // The parents map doubles as the producer map: a node's parents are what it waits for.
        TRY_VOID(validate_gate_dependencies_ready_tx(tx, run.id, r.step_id, r.binding_key, graph.parents));
        return validate_managed_command_workspace_tx(tx, run.project_path, step, false, *r.cwd);
    }
    return std::unexpected(invalid_input(fmt::format("unsupported bound approval kind {}", r.kind)));
}

}  // namespace ravel::orchestration
