// Graph queries over the frozen plan of a running version-2 run: node
// lookups, authored descendants, the gate graph, a writer's first pre-merge
// frontier, foreign writer ancestors, the writers a gate vouches for before
// merge, and the admission of a backend-attested private review.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.h"
#include "json/json_fwd.h"

namespace ravel::orchestration {

struct OrchestrationRun;

/// Node id → the ids one edge step away, in edge order, repeats included.
using GateAdjacency = std::unordered_map<std::string, std::vector<std::string>>;

/// The children and parent lists of a frozen plan's authored edges.
struct GateGraph {
    GateAdjacency children;
    GateAdjacency parents;
};

/// The first frozen node with exactly this id; "frozen plan has no node {}".
Result<Json const*> orchestration_plan_node(Json const& plan, std::string_view node_id);
/// The authored edge list as stored: "/definitionSnapshot/edges", else the
/// plan's own "edges"; null when neither is there (its type unchecked).
Json const* orchestration_authored_edge_member(Json const& plan);
/// The authored node of definitionSnapshot.nodes; "frozen definition has no
/// authored node {}".
Result<Json const*> orchestration_authored_node(Json const& plan, std::string_view node_id);
/// Whether "/workspace/access" is the string "write".
bool orchestration_node_is_writer(Json const& node);
/// The node's `kind` when it is a string (untrimmed), else none.
std::optional<std::string_view> orchestration_node_kind(Json const& node);
/// Every authored descendant of the step, without the step, sorted.
Result<std::vector<std::string>> plan_descendants(Json const& plan, std::string_view step_id);
/// The gate graph of the plan's authored edges.
Result<GateGraph> orchestration_gate_graph(Json const& plan);
/// Whether target lies below start without crossing a merge.
Result<bool> gate_is_authored_descendant(Json const& plan, std::string_view start, std::string_view target,
                                         GateAdjacency const& children);
/// Whether the gate is among the first gates below the writer.
Result<bool> gate_is_first_premerge_frontier(Json const& plan, std::string_view writer, std::string_view gate,
                                             GateAdjacency const& children);
/// Whether another writer that is not upstream of the writer reaches the gate.
Result<bool> gate_has_foreign_writer_ancestor(Json const& plan, std::string_view writer, std::string_view gate,
                                              GateAdjacency const& parents);
/// The writers the gate vouches for before merge, in plan order.
Result<std::vector<std::string>> eligible_premerge_writers(Json const& plan, std::string_view gate);
/// Admits a private review of the writer at the review gate; the plan's
/// parent lists on success.
Result<GateAdjacency> validate_private_premerge_review_frontier(OrchestrationRun const& run, std::string_view writer,
                                                                std::string_view gate);

}  // namespace ravel::orchestration
