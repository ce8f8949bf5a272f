// The plain way to a working-tree snapshot: the add command and write-tree
// on a copy of the repository's index (for the whole checkout, as git add -A
// on the index itself), or on HEAD's tree read into a private index for a
// narrower add.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/worktree_snapshot.h"

namespace ravel::git::snapshot_parts {

/// The snapshot the plain way; real_index is the repository's index file
/// when known. A query, when given, runs against the private index beside
/// "write-tree". programs: whether the add runs the repository's filters
/// (ConfiguredPrograms::AsGit) or none of its programs.
SnapshotQuery snapshot_by_adding(std::filesystem::path const& checkout, std::vector<std::string> const& add_args,
                                 std::optional<std::filesystem::path> real_index,
                                 std::vector<std::string> const* query_args,
                                 ConfiguredPrograms programs = ConfiguredPrograms::Never);

}  // namespace ravel::git::snapshot_parts
