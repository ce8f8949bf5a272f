// The paths of a git index file, read in-process, for the snapshot's check
// that a copy of the repository's index tracks exactly HEAD's paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::git {

/// The paths of an index file's contents (format versions 2 to 4, SHA-1
/// object ids) in file order, when every entry is a plain one: stage 0, a
/// file, link or submodule, without the assume-unchanged, skip-worktree or
/// intent-to-add flags. Nothing for any other entry, a split or sparse index,
/// a file-system monitor extension, or a file that does not parse.
std::optional<std::vector<std::string>> plain_index_paths(std::string_view index_bytes);

}  // namespace ravel::git
