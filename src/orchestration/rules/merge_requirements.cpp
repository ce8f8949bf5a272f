/*
 * Decides whether a writer's branch may be merged by walking the frozen plan and then demanding
 * stored proof for the gates the walk found. The plan part gathers a list in two passes: first the
 * pre-merge gates nearest the writer, then approval gates further down whose producers are ready.
 * The proof part asks two things of each listed gate, a verdict artifact for this exact merge and
 * the record that belongs to the gate's kind. The first failure ends the check, so the order of
 * the steps decides which refusal the caller sees.
 */
#include "orchestration/rules/merge_requirements.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

#include <fmt/format.h>

#include "json/json.h"
#include "orchestration/frozen_plan.h"
#include "orchestration/plan_json.h"
#include "orchestration/rules/approvals.h"
#include "orchestration/rules/digests.h"
#include "orchestration/rules/gate_proofs.h"
#include "orchestration/rules/journal.h"
#include "orchestration/rules/transaction.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

std::unexpected<AppError> refuse_merge(std::string message) { return std::unexpected(invalid_input(message)); }

// A node without a kind arrives as an empty optional, which compares unequal to all three names
// and so is no gate.
bool is_merge_gate_kind(std::optional<std::string_view> kind) {
    return kind == "review_gate" || kind == "command_gate" || kind == "approval_gate";
}

// Gives nothing when the id is missing or not a string; both plan loops below skip such a node
// instead of failing.
std::optional<std::string> merge_node_text_id(Json const& node) {
    Json const* id = json_member(node, "id");
    if (!id || !id->is_string()) return std::nullopt;
    return id->get<std::string>();
}

// The gates that hold a passing verdict artifact recorded for exactly this
// writer attempt and merge tuple.
Result<std::set<std::string>> passing_verdict_gates_tx(OrchestrationTx& tx, std::string_view run_id,
                                                       WriterMergeTuple const& merge) {
    // Verdict rows are filed under the writer's step and attempt, not the gate's. The commits, the
    // branch and the gate name live inside the JSON, so the query can only narrow the rows and the
    // loop has to compare the rest.
    auto stmt = TRY(in_context(tx.prepare("SELECT metadata_json FROM orchestration_artifacts WHERE run_id = ?1 "
                                          "AND step_id = ?2 AND attempt = ?3 AND kind = 'pre_merge_verdict'"),
                               "Prepare merge-fence verdict read failed"));
    TRY_VOID(in_context(stmt.bind_all(run_id, merge.writer_id, merge.writer_attempt),
                        "Read merge-fence verdicts failed"));
    std::set<std::string> passing;
    while (TRY(in_context(stmt.step(), "Decode merge-fence verdict rows failed"))) {
        // A NULL or unparsable row fails the whole read. Skipping it would report a damaged
        // verdict as a missing one.
        if (stmt.column_is_null(0))
            return std::unexpected(database_error("Decode merge-fence verdict rows failed", "metadata_json is NULL"));
        auto parsed = parse_json(stmt.column_text(0));
        if (!parsed) return std::unexpected(database_error("Decode merge-fence verdict failed", parsed.error()));
        Json const& v = *parsed;
        // A missing key or a value of another type counts as a mismatch, not as an error.
        auto text_is = [&](std::string_view key, std::string_view expected) {
            Json const* value = json_member(v, key);
            return value && value->is_string() && value->get<std::string>() == expected;
        };
        Json const* gate = json_member(v, "gateId");
        Json const* attempt = json_member(v, "writerAttempt");
        Json const* result = json_member(v, "result");
        Json const* ok = result ? json_member(*result, "ok") : nullptr;
        // A JSON integer can be held as unsigned or signed, so it is compared in its own type. A
        // stored 3 held as unsigned matches attempt 3 through the first branch, while a stored 3.0
        // is not an integer and matches neither. The test for a non-negative attempt keeps the
        // cast from turning -1 into a huge unsigned number that could compare equal.
        bool const same_attempt = attempt && attempt->is_number_integer() &&
                                  ((attempt->is_number_unsigned() && merge.writer_attempt >= 0 &&
                                    attempt->get<std::uint64_t>() == static_cast<std::uint64_t>(merge.writer_attempt)) ||
                                   (!attempt->is_number_unsigned() && attempt->get<std::int64_t>() == merge.writer_attempt));
        // A row for another source commit, target commit or branch is passed over, so a verdict
        // given before the branch moved does not count for the present merge. One matching row is
        // enough, and repeated rows for a gate collapse in the set.
        if (gate && gate->is_string() && text_is("writerId", merge.writer_id) && same_attempt &&
            text_is("sourceSha", merge.source_sha) && text_is("targetSha", merge.target_sha) &&
            text_is("targetBranch", merge.target_branch) && ok && ok->is_boolean() && ok->get<bool>())
            passing.insert(gate->get<std::string>());
    }
    return passing;
}

}  // namespace

Result<std::optional<std::vector<std::string>>> validate_v2_merge_requirements_tx(OrchestrationTx& tx,
                                                                                  OrchestrationRun const& run,
                                                                                  WriterMergeTuple const& merge) {
    // A run that is not version 2 leaves here with no scope, before any of the checks below.
    if (!TRY(orchestration_run_is_v2(run))) return std::nullopt;
    std::string const writer_id(merge.writer_id);
    Json const& writer = *TRY(orchestration_plan_node(run.plan, writer_id));
    if (!orchestration_node_is_writer(writer))
        return refuse_merge(fmt::format("V2 merge step {} is not a frozen writer", writer_id));
    Json const* workspace = json_member(writer, "workspace");
    if (!workspace || !workspace->is_object())
        return refuse_merge(fmt::format("V2 merge writer {} has no frozen workspace", writer_id));
    Json const* scope_value = json_member(*workspace, "writeScope");
    if (!scope_value) return refuse_merge(fmt::format("V2 merge writer {} is missing frozen workspace.writeScope", writer_id));

    std::optional<std::vector<std::string>> write_scope;
    // An explicit null differs from an absent writeScope, which was refused above. Null marks a
    // broad writer: it is accepted only with worktree isolation, and write_scope stays empty to
    // tell the caller that no path limit applies.
    if (scope_value->is_null()) {
        Json const* isolation = json_member(*workspace, "isolation");
        if (!isolation || !isolation->is_string() || isolation->get<std::string>() != "worktree")
            return refuse_merge(fmt::format("V2 broad writer {} requires frozen worktree isolation", writer_id));
    } else {
        auto scope = TRY(v2_write_scope(writer));
        if (!scope) return refuse_merge(fmt::format("V2 merge writer {} has an invalid frozen workspace.writeScope", writer_id));
        // Refusing an empty list means that a returned scope names at least one entry and cannot
        // be confused with the unlimited case.
        if (scope->empty())
            return refuse_merge(fmt::format("V2 merge writer {} has an empty frozen workspace.writeScope", writer_id));
        write_scope.emplace(scope->begin(), scope->end());  // a std::set iterates in ascending byte order
    }

    GateGraph const graph = TRY(orchestration_gate_graph(run.plan));
    Json const* nodes = json_member(run.plan, "nodes");
    if (!nodes || !nodes->is_array()) return refuse_merge("frozen plan has no node list");

    // The writer's first pre-merge gates whose other producers succeeded.
    std::vector<std::string> frontier;
    // A gate that fails one of these tests is left out of the frontier, not refused. The tests on
    // the plan alone run before the one that needs the transaction, and the list keeps plan order,
    // which fixes the gate named first in a refusal.
    for (Json const& node : *nodes) {
        auto id = merge_node_text_id(node);
        if (!id || !is_merge_gate_kind(orchestration_node_kind(node))) continue;
        if (!TRY(gate_is_first_premerge_frontier(run.plan, writer_id, *id, graph.children))) continue;
        if (TRY(gate_has_foreign_writer_ancestor(run.plan, writer_id, *id, graph.parents))) continue;
        if (!TRY(gate_dependencies_are_ready_tx(tx, run.id, writer_id, *id, graph.parents))) continue;
        frontier.push_back(*id);
    }
    std::set<std::string> const frontier_set(frontier.begin(), frontier.end());

    // Frontier gates and the writer count as ready even if their steps are not marked succeeded,
    // because their verdicts are demanded separately below. With writer w, review r and approval a
    // in a chain, r is in the frontier, so a has its one producer ready and joins the list.
    std::set<std::string> ready = frontier_set;
    ready.insert(writer_id);
    for (Json const& node : *nodes) {
        auto id = merge_node_text_id(node);
        if (!id) continue;
        OrchestrationStepAttempt const latest = TRY(read_step_tx(tx, run.id, *id, std::nullopt));
        if (latest.status == OrchestrationStepStatus::Succeeded) ready.insert(*id);
    }

    // Approval gates further down that every producer is ready for.
    std::vector<std::string> gates = frontier;
    std::set<std::string> listed = frontier_set;
    std::set<std::string> visited;
    std::deque<std::string> queue;
    auto enqueue_successors = [&](std::string const& id) {
        if (auto it = graph.children.find(id); it != graph.children.end())
            queue.insert(queue.end(), it->second.begin(), it->second.end());
    };
    // Breadth-first walk from the writer's successors. The visited set handles a node reached over
    // two paths once and also ends the walk on a cycle.
    enqueue_successors(writer_id);
    while (!queue.empty()) {
        std::string const id = std::move(queue.front());
        queue.pop_front();
        if (!visited.insert(id).second) continue;
        Json const& node = *TRY(orchestration_plan_node(run.plan, id));
        auto const kind = orchestration_node_kind(node);
        // The walk does not go past a merge node, so gates behind it are not required for this
        // merge.
        if (kind == "merge") continue;
        // A later approval gate ends its path whether or not it is listed: in w, r, a1, a2 the
        // walk lists a1 and does not reach a2 through it. A frontier approval skips this branch
        // and is walked through below, since frontier gates are in the ready set.
        if (kind == "approval_gate" && !frontier_set.contains(id)) {
            bool producers_ready = true;
            if (auto it = graph.parents.find(id); it != graph.parents.end())
                producers_ready = std::ranges::all_of(it->second, [&](auto const& p) { return ready.contains(p); });
            if (producers_ready && !TRY(gate_has_foreign_writer_ancestor(run.plan, writer_id, id, graph.parents)) &&
                listed.insert(id).second)
                gates.push_back(id);
            continue;
        }
        // Successors of an unfinished node are not followed along this path.
        if (ready.contains(id)) enqueue_successors(id);
    }

    // Approval gates alone do not meet this policy; the list must hold at least one review or
    // command gate.
    if (orchestration_policy_enabled(run, "requireVerificationForWrites")) {
        bool executable = false;
        for (std::string const& gate : gates) {
            auto node = orchestration_plan_node(run.plan, gate);
            auto const kind = node ? orchestration_node_kind(**node) : std::nullopt;
            executable = executable || kind == "review_gate" || kind == "command_gate";
        }
        if (!executable) return refuse_merge(fmt::format("writer {} has no executable frozen verification frontier", writer_id));
    }

    // The same digest is compared with an approval's snapshot_sha when the native dialog is built,
    // so both places must derive it from the same three values.
    std::string const binding = TRY(merge_approval_snapshot_binding(merge.source_sha, merge.target_sha, merge.target_branch));
    std::set<std::string> const passing = TRY(passing_verdict_gates_tx(tx, run.id, merge));
    bool authored_approval = false;
    // The verdict artifact is necessary but not sufficient: after it is found, the record behind
    // the gate's kind is checked too. The values those checks return are dropped, as success is
    // all that matters here.
    for (std::string const& gate : gates) {
        if (!passing.contains(gate))
            return refuse_merge(fmt::format("merge fence is missing a passing durable verdict for gate {}", gate));
        Json const& node = *TRY(orchestration_plan_node(run.plan, gate));
        auto const kind = orchestration_node_kind(node);
        if (kind == "review_gate") {
            TRY(completed_review_verdict_tx(tx, run.id, writer_id, merge.writer_attempt, gate, merge.source_sha,
                                            merge.target_sha, merge.target_branch));
        } else if (kind == "command_gate") {
            TRY(completed_command_verdict_tx(tx, run.id, writer_id, merge.writer_attempt, node, merge.source_sha));
        } else if (kind == "approval_gate") {
            if (!TRY(approved_bound_approval_tx(tx, run.id, writer_id, merge.writer_attempt, "merge", gate, binding)))
                return refuse_merge(fmt::format("merge fence requires approved authored gate {}", gate));
            // An approved gate from the plan also meets requireMergeApproval below, so the policy
            // approval is then not looked up.
            authored_approval = true;
        } else {
            return refuse_merge(fmt::format("merge fence verdict {} is not an executable frozen gate", gate));
        }
    }

    if (orchestration_policy_enabled(run, "requireMergeApproval") && !authored_approval &&
        !TRY(approved_bound_approval_tx(tx, run.id, writer_id, merge.writer_attempt, "merge", "policy_merge_approval",
                                        binding)))
        return refuse_merge("merge fence requires the policy merge approval");
    return write_scope;
}

}  // namespace ravel::orchestration
