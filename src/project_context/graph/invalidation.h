// Withdrawal of knowledge around changed paths: the claims that cite the
// paths, then those that cite their one-step graph neighbourhood (files a
// changed file contains, defines, imports, configures or tests, and their
// directories), with one rise of the index generation per call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::project_context::storage {
class PcDatabase;
}

namespace ravel::project_context::graph {

/// The claims the store invalidates for the paths; 0 (logged) on a failure.
std::size_t invalidate_exact(storage::PcDatabase& db, std::string_view project_key, std::string_view workspace_key,
                             std::vector<std::string> const& paths);

/// The paths of the nodes one invalidating edge away from the changed files
/// (project-wide and workspace copies), changed paths left out; at most 256,
/// ascending.
std::vector<std::string> neighbourhood_paths(storage::PcDatabase& db, std::string_view project_key,
                                             std::string_view workspace_key,
                                             std::vector<std::string> const& changed_paths);

/// Normalises the paths (at most 1000 kept; absolute ones refused, so
/// "/src/main.rs" never withdraws what cites "src/main.rs"), invalidates exactly and then
/// around them, and bumps the index generation once when anything was
/// invalidated; the total.
std::size_t invalidate_for_paths(storage::PcDatabase& db, std::string_view project_key,
                                 std::string_view workspace_key, std::vector<std::string> const& paths);

}  // namespace ravel::project_context::graph
