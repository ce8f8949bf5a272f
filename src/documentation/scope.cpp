/*
 * Builds the path list of a scope; paths are compared as text, so "/p" and "/p/" give two entries.
 */
#include "documentation/scope.h"

namespace ravel::documentation {

std::vector<std::string> documentation_repository_paths(DocumentationScope const& scope) {
    std::vector<std::string> paths{scope.project_path};
    if (scope.workspace_root && *scope.workspace_root != scope.project_path) paths.push_back(*scope.workspace_root);
    return paths;
}

}  // namespace ravel::documentation
