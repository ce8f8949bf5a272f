// The derived way to a working-tree snapshot: a copy of the repository's
// index with the paths git's status lists set back to HEAD's entries and
// taken from the working tree again, and the basis a later look compares.
//
// The snapshot is derived from one git status of the checkout: a copy of the
// repository's index (read in-process by index_paths.h with SHA-1 ids; a
// SHA-256 repository's index is never read as one, and its snapshot is taken
// the plain way) with the listed paths taken from the working tree again as
// add -A takes them: in process (blobs hashed and written as loose objects,
// entries set in memory) where git takes the files' bytes as they are (no
// core.autocrlf, modes and links trusted, no attributes file of the repository,
// the user, the system or the taken paths' folders), else in one update-index,
// guarded for a view, as for a repository of its own or a query. A listed path
// the index holds is taken from its file whatever the ignore rules say of it
// (an entry whose file is now a folder dropped); one it does not hold only
// where git's status lists it untracked. The ignore rules are asked of the
// files there that the index does not hold and the listing does not name (a
// staged deletion of a file they leave out), so a later look sees them let in
// again. The snapshot's tree and the index's tree are written in-process from
// the private index's entries (tree_writer.h).
#pragma once

#include <time.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/tree_writer.h"
#include "git/worktree_snapshot_basis.h"
#include "git/worktree_snapshot_fence.h"

namespace ravel::git::snapshot_parts {

// Where a look writes its objects, and whether git would take every file's
// bytes as they are (read on a thread of its own while git reads the status).
struct ObjectsOfLook {
    std::optional<ObjectStore> store;
    std::future<LookRules> rules;

    // Waits for the rules on how git takes files.
    LookRules look_rules() { return rules.valid() ? rules.get() : LookRules{}; }
};

/// Where a look writes its objects; the rules on how git takes files are
/// read on a thread of their own.
ObjectsOfLook objects_of_look(Located const& at);

/// A derived snapshot's basis, and the query's output when one was run.
struct Derived {
    std::shared_ptr<ReadingBasis> basis;
    std::optional<std::string> query_output;
};

// Builds the snapshot (the tree "git add -A" stages on the index) from a
// status listing and the index it was read against, its objects written to
// store where there is one (as_is: git would take the files' bytes as they
// are); previous, when given, is an earlier look at the same checkout
// whose taken files stand where they are unchanged (and whose walked
// folders stand, when previous_folders_stand: the second look found them as
// they were, and the index and listing name no other paths in them; and whose
// objects stand, when previous_objects_stand: its fence stood). programs:
// whether git takes the paths it takes through the repository's own filters
// (ConfiguredPrograms::AsGit: the status must have been read so too). Nothing
// when the plain way must do it.
std::optional<Derived> derive(Located const& at, std::string status, std::shared_ptr<IndexState const> index_state,
                              timespec looked_at, ReadingOptions options, std::vector<std::string> const* query_args,
                              bool for_rereads, std::optional<ObjectStore> const& store, LookRules const& rules,
                              ReadingBasis const* previous, bool previous_folders_stand = false,
                              bool previous_objects_stand = false,
                              ConfiguredPrograms programs = ConfiguredPrograms::Never);

/// The tree of an index's entries: written in-process where the repository
/// allows it, else by git from a private copy of the index.
std::optional<std::string> tree_of_index(Located const& at, IndexState const& index);

}  // namespace ravel::git::snapshot_parts
