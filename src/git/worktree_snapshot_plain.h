// The plain way to a working-tree snapshot: the add command and write-tree
// on a copy of the repository's index (for the whole checkout, as git add -A
// on the index itself), or on HEAD's tree read into a private index for a
// narrower add.
//
// - It is the way for a sparse checkout (core.sparseCheckout: add -A leaves
//   what lies outside it alone, which git's status does not tell), for an index
//   with unmerged entries or a monitored one, and for an index whose entries
//   tell add what to do with a file (intent-to-add, assume-unchanged or
//   skip-worktree entries, a sparse index's folders) or a split one.
// - The copy keeps the index's flags, sparse folders, format and stat data and
//   is written unsplit, so no shared index lands in the repository's folder:
//   add -A there takes and leaves out exactly what it does on the index itself,
//   so a file the user keeps out of commits (a local setting behind
//   skip-worktree or assume-unchanged, a file outside the sparse cone) keeps
//   the index's content whatever the working file holds, and what the user
//   never deleted is never taken as deleted.
// - For add arguments narrower than the whole checkout (the source changes of a
//   sub-folder) the copy's entries are first set to HEAD's by "read-tree -m -i
//   HEAD", which keeps their flags, so that the paths the add does not name
//   keep HEAD's content. The flags are read in-process from an index of either
//   object format; one the reading does not know (another format version) is
//   copied as it is, as any index is, for the whole checkout, and set to HEAD's
//   the same way for a narrower add.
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
