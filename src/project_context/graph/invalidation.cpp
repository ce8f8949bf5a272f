/*
 * Withdraws stored claims that cite changed files, then those that cite files next to them in the
 * graph. invalidate_for_paths normalises the paths, invalidates them, asks neighbourhood_paths for
 * the paths one edge away and invalidates those too. A failed database call in invalidate_exact
 * counts as zero, so the remaining steps still run. The index generation is raised after both
 * passes, and only if something was withdrawn.
 */
#include "project_context/graph/invalidation.h"

#include <set>
#include <unordered_set>

#include <spdlog/spdlog.h>

#include "project_context/evidence/normalize.h"
#include "project_context/graph/nodes.h"
#include "project_context/storage/database.h"

namespace ravel::project_context::graph {

namespace {

constexpr std::size_t kPathCap = 1000;
constexpr std::uint8_t kWalkDepth = 1;
constexpr std::uint64_t kWalkLimit = 200;
constexpr std::size_t kNeighbourhoodCap = 256;

// CoChangesWith and RelatedTo fall under the default, so such an edge alone does not spread a
// withdrawal.
bool carries_invalidation(EdgeKind kind) {
    switch (kind) {
    case EdgeKind::Contains:
    case EdgeKind::Defines:
    case EdgeKind::ImportsOrDependsOn:
    case EdgeKind::Configures:
    case EdgeKind::Tests: return true;
    default: return false;
    }
}

}  // namespace

std::size_t invalidate_exact(storage::PcDatabase& db, std::string_view project_key, std::string_view workspace_key,
                             std::vector<std::string> const& paths) {
    auto count = db.invalidate_claims_for_paths(project_key, workspace_key, paths);
    if (!count) {
        spdlog::debug("project context invalidation degraded: {}", count.error().message);
        return 0;
    }
    return *count;
}

std::vector<std::string> neighbourhood_paths(storage::PcDatabase& db, std::string_view project_key,
                                             std::string_view workspace_key,
                                             std::vector<std::string> const& changed_paths) {
    std::vector<std::string> seeds;
    std::unordered_set<std::string> seed_set;
    for (auto const& path : changed_paths) {
        // A file may have a project-wide node and a workspace copy under different ids, so both
        // are seeds. An empty workspace key gives the same id twice, and the set drops the second.
        for (auto const& id : {node_id(NodeKind::File, project_key, std::string_view(), path),
                               node_id(NodeKind::File, project_key, workspace_key, path)}) {
            if (seed_set.insert(id).second) seeds.push_back(id);
        }
    }
    if (seeds.empty()) return {};
    auto neighborhood = db.neighbors(project_key, workspace_key, seeds, kWalkDepth, kWalkLimit);
    if (neighborhood.edges.empty()) return {};
    std::unordered_set<std::string> neighbour_ids;
    for (auto const& edge : neighborhood.edges) {
        if (!carries_invalidation(edge.kind)) continue;
        bool const from_seed = seed_set.contains(edge.from_id);
        bool const to_seed = seed_set.contains(edge.to_id);
        // An edge between two seeds leads to nothing new, and one between two other nodes does not
        // touch a changed file.
        if (from_seed == to_seed) continue;
        neighbour_ids.insert(from_seed ? edge.to_id : edge.from_id);
    }
    std::unordered_set<std::string> const changed(changed_paths.begin(), changed_paths.end());
    std::set<std::string> paths;
    for (auto const& node : neighborhood.nodes) {
        // Paths are checked as well as ids, since another node, such as a symbol, may carry a
        // changed file's own path.
        if (!neighbour_ids.contains(node.id) || !node.path || changed.contains(*node.path)) continue;
        paths.insert(*node.path);
    }
    std::vector<std::string> out;
    for (auto const& path : paths) {
        // The set is ordered, so the cap keeps the first 256 paths in byte order.
        if (out.size() >= kNeighbourhoodCap) break;
        out.push_back(path);
    }
    return out;
}

std::size_t invalidate_for_paths(storage::PcDatabase& db, std::string_view project_key,
                                 std::string_view workspace_key, std::vector<std::string> const& paths) {
    if (paths.empty()) return 0;
    std::vector<std::string> kept;
    std::unordered_set<std::string> seen;
    for (auto const& path : paths) {
        if (kept.size() >= kPathCap) break;
        auto normalized = evidence::relative_only(path);
        // Refused paths and repeats do not count towards the cap of 1000: "src/a.rs" given twice
        // is kept once.
        if (!normalized || !seen.insert(*normalized).second) continue;
        kept.push_back(std::move(*normalized));
    }
    if (kept.empty()) return 0;
    std::size_t total = invalidate_exact(db, project_key, workspace_key, kept);
    auto neighbourhood = neighbourhood_paths(db, project_key, workspace_key, kept);
    if (!neighbourhood.empty()) total += invalidate_exact(db, project_key, workspace_key, neighbourhood);
    // One bump covers both passes. Its own result is dropped, and the total is returned either
    // way.
    if (total > 0) (void)db.bump_index_generation();
    return total;
}

}  // namespace ravel::project_context::graph
