// The order a plan gives writers whose write scopes conflict: of every such
// pair one depends on the other, decided pair by pair in plan order over
// the dependencies authored and chosen so far. Nodes are positions in the
// plan's node list. The nodes that depend on each later writer are walked
// once for all of its pairs.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "core/result.h"

namespace ravel::orchestration {

/// The direct dependencies of each node, by position in plan order.
using NodeDependencies = std::vector<std::vector<std::size_t>>;

/// Takes the writers pairwise in plan order (each writer after the first,
/// against each earlier writer in turn) and, for a pair that conflicts, makes
/// the earlier one a dependency of the later one, unless the earlier one
/// already depends on the later one through the dependencies so far (the
/// authored ones and those chosen for earlier pairs), in which case the later
/// one becomes a dependency of the earlier one. Each choice is handed to add
/// as (node, dependency), in that order. Fails with conflict's first failure.
/// Time grows with the pairs and with what depends on each later writer,
/// not with a fresh walk per pair.
Result<void> order_conflicting_writers(NodeDependencies const& authored, std::vector<std::size_t> const& writers,
                                       std::function<Result<bool>(std::size_t later, std::size_t earlier)> const& conflict,
                                       std::function<void(std::size_t node, std::size_t dependency)> const& add);

}  // namespace ravel::orchestration
