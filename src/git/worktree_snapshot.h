// The working-tree snapshot: a tree object of a checkout's files as they are,
// the tree "git add -A" stages on the repository's index (every change of a
// file the index holds, untracked files in unless the ignore rules leave them
// out; a file the index holds though the ignore rules leave it out, added with
// "git add -f", stays in; one the user removed from the index with "git
// rm --cached" that the rules leave out stays out), built in a private index.
// The repository's own index, refs and files are never changed; only objects
// are added to its object database. It is the one primitive the Changes panel,
// hunk actions, get_git_diff, the turn changelog, the handover proofs and the
// commits share.
//
// A view's snapshot, and every proof shown to the user, starts none of the
// repository's programs (ConfiguredPrograms::Never). The snapshot a write
// commits, and every proof compared with it, is taken with
// ConfiguredPrograms::AsGit: its status and its adds run the repository's
// filters as git add does (a file under a clean filter of the repository's own,
// git-crypt or transcrypt, is taken as the filter stores it; a required filter
// that fails fails the snapshot, as it fails git add), and its private-index
// runs have core.hooksPath=/dev/null (the index is the application's own). Two
// snapshots compared with each other are of one kind; in-process takes never
// meet a filter, since they happen only where no attributes file can apply. A
// view's snapshot of a file its filter would change therefore differs from the
// write's: the commits compare the write's. Whether one tree is git's form of
// another's raw files is asked by writes only (filtered_form.h).
//
// Its parts: the look and the entry points (here); what a look keeps for the
// next one (worktree_snapshot_basis.h); the index file as a look reads it
// (worktree_snapshot_index.h); the derived way, from one git status
// (worktree_snapshot_derive.h); the plain way, add -A on a copy of the index
// (worktree_snapshot_plain.h); the second look
// (worktree_snapshot_second_look.h) and its fence outside the working tree
// (worktree_snapshot_fence.h); the racy-clean confirmation of a file
// (worktree_snapshot_racy.h); git's refresh of the index, which a reading kept
// for later looks has git make in a private copy and keeps
// (worktree_snapshot_refresh.h). Trees are written in-process (tree_writer.h).
//
// - Times follow the file system's step (core/file_stamps.h): a file or folder
//   whose stamp is not older than the look by more than the step the stamp
//   itself shows (two seconds for a stamp in whole seconds) may change again
//   unseen in its stat data, so a taken file is confirmed by its bytes, a
//   folder is not kept for a later look, and a fence file makes the look
//   unprovable.
// - A look whose reading is only its tree (snapshot_working_tree,
//   snapshot_working_tree_and_query) keeps nothing for a second look: no folder
//   walk, no record of the taken entries.
// - reread_kept_working_tree looks again at a reading kept from an earlier
//   command (kept_readings.h); its caller takes it only at the HEAD it was read
//   at.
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
    bool index_tree = false;  ///< also the tree of the repository's index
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
