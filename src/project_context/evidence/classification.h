// File classification: the kind of a workspace file, from its path alone.
#pragma once

#include <string_view>

namespace ravel::project_context::classification {

/// One of "source", "test", "docs", "config", "manifest", "lockfile",
/// "generated", "vendor", "binary", "policy", "ci" for a "/"-separated
/// workspace-relative path; never touches the file system.
std::string_view classify(std::string_view relative_path);

}  // namespace ravel::project_context::classification
