// The authored-graph questions the start-plan validator asks while it holds
// a plan: whether two writers may touch the same files, transitive
// dependency, authored ancestry, and whether a writer's work reaches a
// verification gate that can attest it (and merges only after verification
// and approval). Ids are views into the plan document being validated.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/result.h"
#include "json/json_fwd.h"

namespace ravel::orchestration {

/// Node id → definition node of every node of the plan.
using PlanNodeMap = std::unordered_map<std::string_view, Json const*>;
/// Node id → the ids of its direct dependencies (or dependents); a node
/// without an entry has none.
using PlanAdjacency = std::unordered_map<std::string_view, std::unordered_set<std::string_view>>;
/// Node ids already expanded by one question.
using PlanVisited = std::unordered_set<std::string_view>;

/// What a writer's paths to one merge lack.
struct MergeReachFault {
    bool without_verification = false;
    bool without_approval = false;
};
/// Merge id → its faults, for every merge the writer reaches.
using MergeReachFaults = std::unordered_map<std::string_view, MergeReachFault>;

/// Whether the node's "/workspace/access" is exactly "write".
bool v2_is_writer(Json const& node);
/// The node's `kind` string, or empty when missing or no string.
std::string_view v2_node_kind(Json const& node);

/// Whether two writers' scopes overlap (a broad or empty scope conflicts with
/// every writer); non-writers never conflict.
Result<bool> v2_writers_conflict(Json const& a, Json const& b);
/// The same for two writers' scopes as v2_write_scope reads them.
bool v2_write_scopes_conflict(std::optional<std::set<std::string>> const& a,
                              std::optional<std::set<std::string>> const& b);
/// Whether a is b or depends on b through compiled dependencies.
bool v2_transitively_depends_on(std::string_view a, std::string_view b, PlanAdjacency const& dependencies,
                                PlanVisited& visited);
/// Every authored ancestor of node (node itself only through a cycle).
PlanVisited v2_authored_ancestors(std::string_view node, PlanAdjacency const& dependencies);
/// The review and command gates met first below the writer (through plain
/// nodes only): the gates v2_gate_is_executable_for_writer may answer true for.
std::vector<std::string_view> v2_verification_frontier(std::string_view writer, PlanNodeMap const& nodes,
                                                       PlanAdjacency const& dependents);
/// Whether a review or command gate lies anywhere below the writer.
bool v2_has_downstream_kind(std::string_view writer, PlanNodeMap const& nodes, PlanAdjacency const& dependents);
/// Whether the gate is on the writer's verification frontier and depends on
/// nothing outside the writer's starting point.
bool v2_gate_is_executable_for_writer(std::string_view writer, std::string_view gate, PlanNodeMap const& nodes,
                                      PlanAdjacency const& dependencies, PlanAdjacency const& dependents);
/// Whether some gate is executable for the writer.
bool v2_has_executable_verification_frontier(std::string_view writer, PlanNodeMap const& nodes,
                                             PlanAdjacency const& dependencies, PlanAdjacency const& dependents);
/// The merges the writer reaches without verification, or (when approval is
/// required) without an approval after verification.
MergeReachFaults v2_writer_integration_violations(std::string_view writer, PlanNodeMap const& nodes,
                                                  PlanAdjacency const& dependents, bool approval_required);

}  // namespace ravel::orchestration
