// The plain way to a working-tree snapshot: HEAD's tree read into a private
// index, then the add command and write-tree, as git defines the snapshot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/worktree_snapshot.h"

namespace ravel::git::snapshot_parts {

/// The snapshot the plain way; real_index is the repository's index file
/// when known. A query, when given, runs against the private index beside
/// "write-tree".
SnapshotQuery snapshot_by_adding(std::filesystem::path const& checkout, std::vector<std::string> const& add_args,
                                 std::optional<std::filesystem::path> real_index,
                                 std::vector<std::string> const* query_args);

}  // namespace ravel::git::snapshot_parts
