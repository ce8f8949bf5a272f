// DocumentationScope: the project (and optionally the checkout inside it)
// whose documentation a command works on.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace ravel::documentation {

/// The `scope` argument of every documentation command.
struct DocumentationScope {
    std::string project_path;
    std::optional<std::string> workspace_root;

    /// The directory whose docs/documentation is used: the workspace root
    /// when given (even an empty one), else the project path.
    std::string const& directory() const { return workspace_root ? *workspace_root : project_path; }
};

/// The paths a documentation write must hold the repository guard for: the
/// project path, then the workspace root when it differs as text.
std::vector<std::string> documentation_repository_paths(DocumentationScope const& scope);

}  // namespace ravel::documentation
