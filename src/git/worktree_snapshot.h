// The working-tree snapshot: a tree object of a checkout's files as they are,
// the tree "git add -A" stages on the repository's index (every change of a
// file the index holds, untracked files in unless the ignore rules leave
// them out), built in a private index. The repository's own index, refs and
// files are never changed; only objects are added to its object database.
// A view's snapshot starts none of the repository's programs; the snapshot a
// write commits runs its filters as git add runs them.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "git/read_guard.h"

namespace ravel::git {

/// What a later look at the same checkout compares (internal to the snapshot).
struct ReadingBasis;

/// One look at a checkout's working tree.
struct WorktreeReading {
    std::string tree;                       ///< the snapshot's tree id
    std::optional<std::string> status;      ///< "status --porcelain=v2 -z --untracked-files=all" as this look saw it, when known
    std::optional<std::string> index_tree;  ///< the tree of the repository's index as read, when asked and known
    std::shared_ptr<ReadingBasis const> basis;
};

/// What a look does besides the tree.
struct ReadingOptions {
    bool refresh_index = false;  ///< git may write refreshed stat data back into the repository's index
    bool index_tree = false;     ///< also the tree of the repository's index
};

/// A look at the whole checkout: git's status of it and the tree derived from
/// that status (HEAD's entries for what is unchanged, the listed paths taken
/// from the working tree). Falls back to adding every file to a private index
/// where the repository's index cannot be read that way. Nothing when the
/// tree cannot be built.
std::optional<WorktreeReading> read_working_tree(std::filesystem::path const& checkout, ReadingOptions options = {});
/// A second look: when git's status, the repository's index, the listed
/// paths' stat data and the ignore verdicts are all as before, the previous
/// tree stands; otherwise the tree is derived afresh from this look's status.
std::optional<WorktreeReading> reread_working_tree(std::filesystem::path const& checkout,
                                                   WorktreeReading const& previous, ReadingOptions options = {});

/// A second look at a reading kept from an earlier command: it stands in for
/// a first look only while the checkout still holds its repository where the
/// kept reading found it; otherwise this is a first look.
std::optional<WorktreeReading> reread_kept_working_tree(std::filesystem::path const& checkout,
                                                        WorktreeReading const& kept, ReadingOptions options = {});

/// A tree of the working files; add_args is the whole add command ("add",
/// ...). "add -A" (and "add -A -- ." at the top of the checkout) is the
/// whole-checkout snapshot, what "git add -A" stages on the index; other
/// arguments are run in a private index that starts from HEAD. programs:
/// ConfiguredPrograms::Never (a view's snapshot, or a proof shown to the
/// user: the repository's filters withheld, as every read withholds them) or
/// ConfiguredPrograms::AsGit (the snapshot a write commits, or compares with
/// what it commits: a file under a filter of the repository's own is taken as
/// its clean step gives it, as git add takes it); ByCommand is taken as
/// Never. Two snapshots compared with each other must be of one kind.
/// Nothing when any step fails.
std::optional<std::string> snapshot_working_tree_with_add_args(
    std::filesystem::path const& checkout, std::vector<std::string> const& add_args,
    ConfiguredPrograms programs = ConfiguredPrograms::Never);
/// The snapshot of the whole checkout ("add", "-A").
std::optional<std::string> snapshot_working_tree(std::filesystem::path const& checkout,
                                                 ConfiguredPrograms programs = ConfiguredPrograms::Never);

/// A snapshot and what a query run against its private index gave.
struct SnapshotQuery {
    std::optional<std::string> tree;
    std::optional<std::string> output;  // whole standard output; nothing unless git exited 0
};
/// The snapshot of the whole checkout, with query_args run against its
/// private index once the index holds the snapshot, side by side with its
/// "write-tree".
SnapshotQuery snapshot_working_tree_and_query(std::filesystem::path const& checkout,
                                              std::vector<std::string> const& query_args);

}  // namespace ravel::git
