// Graph expansion for the compiler: the stored neighbourhood of seed nodes
// with project-wide and workspace copies of a node folded into one, edges
// rewired to match, both lists sorted by id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project_context/model.h"

namespace ravel::project_context::storage {
class PcDatabase;
}

namespace ravel::project_context::graph {

/// A folded piece of the graph, nodes and edges each sorted by id.
struct Subgraph {
    std::vector<Node> nodes;
    std::vector<Edge> edges;
};

/// Folds nodes of the same (kind, path, symbol): a workspace copy wins over a
/// project-wide one, else the smaller id; edges are rewired to the kept
/// nodes, re-identified and deduplicated, and lose their loops.
Subgraph apply_overlay_precedence(std::vector<Node> nodes, std::vector<Edge> edges);

/// The neighbourhood of the seeds (blank seeds dropped, depth at most 3,
/// limit at most 200 nodes), folded by apply_overlay_precedence.
Subgraph expand(storage::PcDatabase& db, std::string_view project_key, std::string_view workspace_key,
                std::vector<std::string> const& seeds, std::uint8_t depth, std::uint64_t limit);

}  // namespace ravel::project_context::graph
