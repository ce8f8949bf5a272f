// The identity of a project and of the workspace inside it, as project
// context keys them: canonical paths, the repository layout and two SHA-256
// keys that come out the same on every call and every start, taken over the
// repository's common git directory. Where git gave no answer the project is
// not identified (an error), never keyed as a project outside git.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "project_context/session_runtime.h"

namespace ravel::project_context::identity {

/// The descriptor of a project and workspace (the workspace defaults to the
/// project). Fails with an Identity error: "empty path cannot be identified"
/// or "path could not be resolved: {os error}", or the error of a git run
/// that gave no answer. Runs up to two git commands of at most 5 s each.
std::expected<ProjectDescriptor, ProjectContextError> describe(std::string const& project_path,
                                                               std::optional<std::string> const& workspace_path);

/// The canonical text of an existing path (invalid UTF-8 replaced).
std::expected<std::string, ProjectContextError> canonical_string(std::string const& path);

/// The repository's common git directory and the work tree's top level of a
/// canonical path; none where git says it is in no work tree; an error
/// naming a git run that gave no answer (or git's refusal of the
/// repository).
std::expected<std::optional<std::pair<std::string, std::string>>, std::string> git_layout(std::string const& path);

/// The path relative to top, with "/" separators; the whole path when top is
/// not a leading sequence of its components.
std::string relative_to_top_level(std::string const& path, std::string const& top);

/// Removes an extended-length prefix and trailing separators ("/" stays "/").
std::string strip_verbatim_prefix(std::string_view text);

/// SHA-256 (lower-case hex) of the parts joined with one zero byte.
std::string sha256_hex(std::vector<std::string> const& parts);

}  // namespace ravel::project_context::identity
