// Normalisation of the paths evidence names: one project-relative form with
// "/" separators, or nothing for a path that leaves the project.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::project_context::evidence {

/// Trims, turns "\" into "/", drops empty and "." segments; nothing for a
/// ".." segment, no segment at all or a drive prefix ("C:/x").
std::optional<std::string> normalize_rel(std::string_view path);

}  // namespace ravel::project_context::evidence
