/*
 * Answers questions about a run's stored plan: where its nodes and edges are, what lies downstream
 * of a step, and which gates come first after a writer's work and before a merge. The gate
 * questions share one pair of adjacency maps, built from the edge list and then walked breadth
 * first with a set of visited ids, so cycles end. Walks that need a node's kind or access look it
 * up in the plan and return an error if an edge leads to an unknown id. Node pointers and kind
 * views point into the plan's JSON, which must outlive them.
 */
#include "orchestration/frozen_plan.h"

#include <algorithm>
#include <deque>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/records.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

// An edges member in the snapshot wins even if it has the wrong type, for example a string.
// Checking for an array is left to the caller, so a malformed snapshot is reported instead of
// being hidden by the top-level list.
Json const* orchestration_authored_edge_member(Json const& plan) {
    Json const* snapshot = json_member(plan, "definitionSnapshot");
    Json const* edges = snapshot ? json_member(*snapshot, "edges") : nullptr;
    return edges ? edges : json_member(plan, "edges");
}

namespace {

// A node without neighbours has no entry in the map. The static empty list gives such nodes
// something to refer to, and find keeps the lookup from adding entries.
std::vector<std::string> const& frozen_adjacent(GateAdjacency const& lists, std::string const& id) {
    static std::vector<std::string> const none;
    auto it = lists.find(id);
    return it == lists.end() ? none : it->second;
}

// The node's kind, or empty when it has none.
std::string_view frozen_kind(Json const& node) { return orchestration_node_kind(node).value_or(std::string_view()); }

// Compares ids exactly, without trimming, and returns the first match if an id occurs twice. Nodes
// without a string id are passed over. A missing or non-array list gives the same error as an
// unknown id, and the missing argument is the start of that message.
Result<Json const*> node_in(Json const* nodes, std::string_view node_id, std::string_view missing) {
    if (nodes && nodes->is_array())
        for (auto const& node : *nodes) {
            Json const* id = json_member(node, "id");
            if (id && id->is_string() && id->get_ref<std::string const&>() == node_id) return &node;
        }
    return std::unexpected(invalid_input(fmt::format("{} {}", missing, node_id)));
}

// The authored edge list: "/definitionSnapshot/edges", else the top level's
// `edges` only when the first place holds nothing.
Result<Json const*> authored_edges(Json const& plan) {
    Json const* edges = orchestration_authored_edge_member(plan);
    if (!edges || !edges->is_array()) return std::unexpected(invalid_input("frozen plan has no authored edge list"));
    return edges;
}

// The frontier walk stops at these kinds, so adding one here changes which gates count as first
// after a writer.
bool is_gate_kind(std::string_view kind) {
    return kind == "review_gate" || kind == "command_gate" || kind == "approval_gate";
}

}  // namespace

Result<Json const*> orchestration_plan_node(Json const& plan, std::string_view node_id) {
    return node_in(json_member(plan, "nodes"), node_id, "frozen plan has no node");
}

// Looks only in the snapshot. Unlike the edge list, the authored nodes have no fallback to the top
// level.
Result<Json const*> orchestration_authored_node(Json const& plan, std::string_view node_id) {
    Json const* snapshot = json_member(plan, "definitionSnapshot");
    return node_in(snapshot ? json_member(*snapshot, "nodes") : nullptr, node_id,
                   "frozen definition has no authored node");
}

// Empty when the kind is absent or is not a string. The view refers to the string inside the node
// and does not own it.
std::optional<std::string_view> orchestration_node_kind(Json const& node) {
    Json const* kind = json_member(node, "kind");
    if (!kind || !kind->is_string()) return std::nullopt;
    return std::string_view(kind->get_ref<std::string const&>());
}

// Only the exact string "write" makes a writer; a missing workspace or access counts as not
// writing.
bool orchestration_node_is_writer(Json const& node) {
    Json const* workspace = json_member(node, "workspace");
    Json const* access = workspace ? json_member(*workspace, "access") : nullptr;
    return access && access->is_string() && access->get_ref<std::string const&>() == "write";
}

// Returns every step reachable from step_id over the authored edges, sorted by id and without
// step_id itself. Edges a->b, b->c and a->c give b and c for a. The whole plan is validated first,
// so a bad node or edge fails the call even where it is unrelated to the step.
Result<std::vector<std::string>> plan_descendants(Json const& plan, std::string_view step_id) {
    Json const* nodes = json_member(plan, "nodes");
    if (!nodes || !nodes->is_array()) return std::unexpected(invalid_input("plan.nodes must be an array"));
    std::unordered_set<std::string> ids;
    for (std::size_t i = 0; i < nodes->size(); ++i) {
        Json const* id = json_member((*nodes)[i], "id");
        std::string_view trimmed = id && id->is_string() ? trim(id->get_ref<std::string const&>()) : "";
        if (trimmed.empty()) return std::unexpected(invalid_input(fmt::format("plan.nodes[{}].id is required", i)));
        // Ids are stored trimmed, but step_id and the edge ends are looked up as given. A node id
        // of " a " is therefore matched by "a".
        ids.emplace(trimmed);
    }
    if (!ids.contains(std::string(step_id)))
        return std::unexpected(invalid_input(fmt::format("step {} does not exist in the persisted plan", step_id)));
    Json const* edges = TRY(authored_edges(plan));
    std::unordered_map<std::string, std::set<std::string>> children;
    for (std::size_t j = 0; j < edges->size(); ++j) {
        Json const* from = json_member((*edges)[j], "from");
        if (!from || !from->is_string())
            return std::unexpected(invalid_input(fmt::format("authored edge {}.from is required", j)));
        Json const* to = json_member((*edges)[j], "to");
        if (!to || !to->is_string())
            return std::unexpected(invalid_input(fmt::format("authored edge {}.to is required", j)));
        auto const& f = from->get_ref<std::string const&>();
        auto const& t = to->get_ref<std::string const&>();
        if (!ids.contains(f) || !ids.contains(t))
            return std::unexpected(
                invalid_input(fmt::format("authored plan edge {} -> {} references an unknown node", f, t)));
        // The set drops repeated edges and keeps children in id order.
        children[f].insert(t);
    }
    std::set<std::string> reached;
    std::deque<std::string> queue{std::string(step_id)};
    while (!queue.empty()) {
        std::string x = std::move(queue.front());
        queue.pop_front();
        auto it = children.find(x);
        if (it == children.end()) continue;
        for (auto const& child : it->second)
            if (reached.insert(child).second) queue.push_back(child);
    }
    // A cycle can lead back to the start: with a->b and b->a, the walk from a reaches both, and
    // this leaves just b.
    reached.erase(std::string(step_id));
    return std::vector<std::string>(reached.begin(), reached.end());
}

// Stores each edge in both directions: a->b puts b under children[a] and a under parents[b]. It
// checks only that both ends are strings. Unknown ids are not caught here but by the walks that
// look nodes up, and repeated edges stay repeated.
Result<GateGraph> orchestration_gate_graph(Json const& plan) {
    Json const* edges = TRY(authored_edges(plan));
    GateGraph graph;
    for (auto const& edge : *edges) {
        Json const* from = json_member(edge, "from");
        if (!from || !from->is_string()) return std::unexpected(invalid_input("frozen plan contains an edge without from"));
        Json const* to = json_member(edge, "to");
        if (!to || !to->is_string()) return std::unexpected(invalid_input("frozen plan contains an edge without to"));
        graph.children[from->get<std::string>()].push_back(to->get<std::string>());
        graph.parents[to->get<std::string>()].push_back(from->get<std::string>());
    }
    return graph;
}

// Tells whether target can be reached from start without passing through a merge. The target test
// comes before the merge test, so with w -> m -> g and m a merge, m is found but g is not. The
// walk begins at the children, so start itself matches only if a cycle leads back to it.
Result<bool> gate_is_authored_descendant(Json const& plan, std::string_view start, std::string_view target,
                                         GateAdjacency const& children) {
    std::deque<std::string> queue;
    std::unordered_set<std::string> seen;
    for (auto const& c : frozen_adjacent(children, std::string(start))) queue.push_back(c);
    while (!queue.empty()) {
        std::string x = std::move(queue.front());
        queue.pop_front();
        if (!seen.insert(x).second) continue;
        if (x == target) return true;
        Json const* node = TRY(orchestration_plan_node(plan, x));
        if (frozen_kind(*node) == "merge") continue;
        for (auto const& c : frozen_adjacent(children, x)) queue.push_back(c);
    }
    return false;
}

// Tells whether gate is the first gate on some path from writer, before any merge. Merges and
// gates both end a path, while other kinds are walked through. With w -> t -> g1 -> g2, where t is
// neither, g1 qualifies and g2 does not; an extra edge t -> g2 would make g2 qualify too, since
// one open path is enough.
Result<bool> gate_is_first_premerge_frontier(Json const& plan, std::string_view writer, std::string_view gate,
                                             GateAdjacency const& children) {
    std::deque<std::string> queue;
    std::unordered_set<std::string> seen;
    for (auto const& c : frozen_adjacent(children, std::string(writer))) queue.push_back(c);
    while (!queue.empty()) {
        std::string x = std::move(queue.front());
        queue.pop_front();
        if (!seen.insert(x).second) continue;
        Json const* node = TRY(orchestration_plan_node(plan, x));
        std::string_view kind = frozen_kind(*node);
        if (kind == "merge") continue;
        if (is_gate_kind(kind)) {
            if (x == gate) return true;
            continue;
        }
        for (auto const& c : frozen_adjacent(children, x)) queue.push_back(c);
    }
    return false;
}

// Tells whether gate also depends on a writer that is neither the given one nor upstream of it. In
// w1 -> w2 -> g, the answer for w2 is false, because w1 comes before it. For w1 it is true,
// because w2 wrote later.
Result<bool> gate_has_foreign_writer_ancestor(Json const& plan, std::string_view writer, std::string_view gate,
                                              GateAdjacency const& parents) {
    std::unordered_set<std::string> writer_ancestors;
    std::deque<std::string> queue;
    for (auto const& p : frozen_adjacent(parents, std::string(writer))) queue.push_back(p);
    while (!queue.empty()) {
        std::string x = std::move(queue.front());
        queue.pop_front();
        if (!writer_ancestors.insert(x).second) continue;
        for (auto const& p : frozen_adjacent(parents, x)) queue.push_back(p);
    }
    // The second walk climbs from the gate to the roots and does not stop at merges or other
    // gates. It needs the complete ancestor set from the first walk, or upstream writers would be
    // taken for foreign ones.
    std::unordered_set<std::string> seen;
    for (auto const& p : frozen_adjacent(parents, std::string(gate))) queue.push_back(p);
    while (!queue.empty()) {
        std::string x = std::move(queue.front());
        queue.pop_front();
        if (!seen.insert(x).second) continue;
        Json const* node = TRY(orchestration_plan_node(plan, x));
        if (x != writer && orchestration_node_is_writer(*node) && !writer_ancestors.contains(x)) return true;
        for (auto const& p : frozen_adjacent(parents, x)) queue.push_back(p);
    }
    return false;
}

// Lists the writers whose work this gate can judge on its own, in plan order. For w1 -> w2 -> g
// only w2 is returned, since w2 is foreign to w1. For two parallel writers w1 -> g and w2 -> g the
// list is empty, because each is foreign to the other.
Result<std::vector<std::string>> eligible_premerge_writers(Json const& plan, std::string_view gate) {
    Json const* nodes = json_member(plan, "nodes");
    if (!nodes || !nodes->is_array()) return std::unexpected(invalid_input("frozen plan has no node list"));
    GateGraph graph = TRY(orchestration_gate_graph(plan));
    std::vector<std::string> writers;
    for (auto const& node : *nodes) {
        Json const* id = json_member(node, "id");
        if (!id || !id->is_string() || !orchestration_node_is_writer(node)) continue;
        auto const& writer = id->get_ref<std::string const&>();
        if (!TRY(gate_is_first_premerge_frontier(plan, writer, gate, graph.children))) continue;
        if (TRY(gate_has_foreign_writer_ancestor(plan, writer, gate, graph.parents))) continue;
        writers.push_back(writer);
    }
    return writers;
}

// Applies the same two graph tests to one given pair, and also requires a version-2 plan and a
// read-only review gate. An ineligible pair is an error, not a false result.
Result<GateAdjacency> validate_private_premerge_review_frontier(OrchestrationRun const& run, std::string_view writer,
                                                                std::string_view gate) {
    Json const* version = json_member(run.plan, "schemaVersion");
    auto v = version ? json_non_negative_integer(*version) : std::nullopt;
    // A missing version is treated like version 1. A value that is no non-negative integer leaves
    // v empty and falls to the unsupported message below.
    if (!version || (v && *v == 1))
        return std::unexpected(invalid_input("backend-attested review execution requires a frozen V2 plan"));
    if (!v || *v != 2)
        return std::unexpected(
            invalid_input(fmt::format("unsupported frozen orchestration schemaVersion {}", dump_json(*version))));
    Json const* writer_node = TRY(orchestration_plan_node(run.plan, writer));
    Json const* gate_node = TRY(orchestration_plan_node(run.plan, gate));
    GateGraph graph = TRY(orchestration_gate_graph(run.plan));
    Json const* gate_workspace = json_member(*gate_node, "workspace");
    Json const* gate_access = gate_workspace ? json_member(*gate_workspace, "access") : nullptr;
    // The gate's access must be stated as "read_only"; leaving it out makes the pair ineligible.
    bool eligible = orchestration_node_is_writer(*writer_node) && frozen_kind(*gate_node) == "review_gate" &&
                    gate_access && gate_access->is_string() && gate_access->get_ref<std::string const&>() == "read_only";
    // Each walk runs only while the pair is still eligible. A walk that fails on a broken plan
    // returns its own error instead of the ineligible message.
    if (eligible) eligible = TRY(gate_is_first_premerge_frontier(run.plan, writer, gate, graph.children));
    if (eligible) eligible = !TRY(gate_has_foreign_writer_ancestor(run.plan, writer, gate, graph.parents));
    if (!eligible)
        return std::unexpected(invalid_input(
            fmt::format("review gate {} is not an eligible frozen pre-merge frontier for writer {}", gate, writer)));
    // Hands over the parent map already built, so the caller can go on walking upstream without
    // parsing the edges again.
    return std::move(graph.parents);
}

}  // namespace ravel::orchestration
