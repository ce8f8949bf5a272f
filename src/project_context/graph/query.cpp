/*
 * Fetches the part of the graph around some seed nodes and merges duplicate views of one thing.
 * expand cleans and bounds the request, reads the neighbours from the database and hands them to
 * apply_overlay_precedence. There a workspace node takes the place of its project-wide twin, and
 * edges are redirected to the node that stays. Nodes and edges come out sorted by id.
 */
#include "project_context/graph/query.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/text.h"
#include "project_context/graph/edges.h"
#include "project_context/storage/database.h"

namespace ravel::project_context::graph {

namespace {

bool is_workspace_node(Node const& node) { return node.scope.workspace_key && !node.scope.workspace_key->empty(); }

// The id and the scope are left out, so that the two copies of a file meet under one key.
std::string overlay_key(Node const& node) {
    std::string key(node_kind_str(node.kind));
    key += '\0';
    key += node.path.value_or("");
    key += '\0';
    key += node.symbol.value_or("");
    return key;
}

}  // namespace

Subgraph apply_overlay_precedence(std::vector<Node> nodes, std::vector<Edge> edges) {
    std::vector<Node> keyless;
    std::vector<std::string> key_order;
    std::unordered_map<std::string, Node> held;
    std::unordered_map<std::string, std::string> key_of_id;
    for (auto& node : nodes) {
        // With neither path nor symbol there is nothing to match on, so these nodes are not
        // merged.
        if (!node.path && !node.symbol) {
            keyless.push_back(std::move(node));
            continue;
        }
        std::string key = overlay_key(node);
        // Noted before the node is moved, because the id of a losing node is needed later to
        // redirect its edges.
        key_of_id[node.id] = key;
        auto it = held.find(key);
        if (it == held.end()) {
            key_order.push_back(key);
            held.emplace(std::move(key), std::move(node));
            continue;
        }
        Node& current = it->second;
        bool const current_ws = is_workspace_node(current);
        bool const node_ws = is_workspace_node(node);
        bool replace = false;
        // A workspace node beats a project-wide one whichever came first. Between two of the same
        // sort the smaller id wins, so input order does not matter.
        if (current_ws != node_ws)
            replace = node_ws;
        else
            replace = node.id < current.id;
        if (replace) current = std::move(node);
    }
    std::unordered_map<std::string, std::string> id_map;
    for (auto const& [id, key] : key_of_id) {
        auto const& kept = held.at(key);
        if (kept.id != id) id_map[id] = kept.id;
    }
    Subgraph out;
    for (auto const& key : key_order) out.nodes.push_back(std::move(held.at(key)));
    for (auto& node : keyless) out.nodes.push_back(std::move(node));

    // Several edges can become equal below; sorting by the old ids first makes the one with the
    // lowest old id survive.
    std::sort(edges.begin(), edges.end(), [](Edge const& a, Edge const& b) { return a.id < b.id; });
    std::unordered_set<std::string> kept_ids;
    for (auto& edge : edges) {
        if (!id_map.empty()) {
            if (auto it = id_map.find(edge.from_id); it != id_map.end()) edge.from_id = it->second;
            if (auto it = id_map.find(edge.to_id); it != id_map.end()) edge.to_id = it->second;
            // An edge between two copies of one file would now point at itself.
            if (edge.from_id == edge.to_id) continue;
            // The id is a hash of the ends, so it must follow them. Edges that became equal then
            // share an id, and the insert below drops the repeats.
            edge.id = edge_id(edge.kind, edge.from_id, edge.to_id);
        }
        if (kept_ids.insert(edge.id).second) out.edges.push_back(std::move(edge));
    }
    std::sort(out.nodes.begin(), out.nodes.end(), [](Node const& a, Node const& b) { return a.id < b.id; });
    std::sort(out.edges.begin(), out.edges.end(), [](Edge const& a, Edge const& b) { return a.id < b.id; });
    return out;
}

Subgraph expand(storage::PcDatabase& db, std::string_view project_key, std::string_view workspace_key,
                std::vector<std::string> const& seeds, std::uint8_t depth, std::uint64_t limit) {
    if (seeds.empty() || limit == 0) return {};
    // Larger requests are cut down, not refused: depth 5 becomes 3 and limit 1000 becomes 200.
    std::uint8_t const levels = std::min<std::uint8_t>(depth, 3);
    std::uint64_t const clamped = std::min<std::uint64_t>(limit, 200);
    std::vector<std::string> prepared;
    for (auto const& seed : seeds)
        if (!trim(seed).empty()) prepared.push_back(seed);
    std::sort(prepared.begin(), prepared.end());
    prepared.erase(std::unique(prepared.begin(), prepared.end()), prepared.end());
    if (prepared.empty()) return {};
    auto neighborhood = db.neighbors(project_key, workspace_key, prepared, levels, clamped);
    Subgraph out = apply_overlay_precedence(std::move(neighborhood.nodes), std::move(neighborhood.edges));
    // Nodes are sorted by id at this point, so the cut keeps the lowest ids.
    if (out.nodes.size() > clamped) out.nodes.resize(static_cast<std::size_t>(clamped));
    return out;
}

}  // namespace ravel::project_context::graph
