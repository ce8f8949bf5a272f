// The guarded checkpoint commit: a commit object written from a proven
// working-tree snapshot, the branch moved by one compare-and-swap
// `git update-ref` between two holds of the checkout's HEAD lock, the index
// brought along and the result proven, rolled back on failure. The branch
// move and the index that follows it are journalled (git/write_intent.h), so
// a crash between them is finished at the next start or the next commit.
//
// The commit object is made from the proven snapshot, proven again under the
// HEAD lock, and signed where commit.gpgsign says, as git commit signs. The
// lock is released for one compare-and-swap `git update-ref` of HEAD through
// every branch it reaches (a branch kept as an alias moves with it), with git
// commit's reflog entry "commit: <subject>" (commit_reflog.h), judged by the
// reviewed-head hooks while git holds the ref locks (where they cannot run,
// the ref HEAD named under the lock moves alone, with the same reflog
// entries); it is taken again to bring the index along while HEAD is at the
// new commit. A rollback that cannot move the branch back, because the user
// moved it on, answers that the checkout could not be fully restored. A
// refused move while the branch still points at the parent is git's own lock:
// the busy answer, never "moved".
//
// The snapshot it commits, and every proof of the working tree compared with
// it, is taken through the repository's own filters, as git add takes the
// files (ConfiguredPrograms::AsGit). A reviewed checkpoint whose reviewed
// tree is the files as they are (a view's snapshot) where git's form differs
// commits git's form, proven to be that of the reviewed tree
// (git/filtered_form.h), and proves the files under the lock by both
// snapshots (the view's kind finding the reviewed tree, or that tree as git
// stores it where a git status of the user's has since recorded a file only
// checked out again as unchanged); a retry finds a commit of either form.
//
// git's index.lock (an owner record, git/checkout_index_lock.h) is taken
// under the first HEAD lock, before the proof, and kept until the index
// follows the commit (or is put back): git refuses every commit, switch,
// reset or add of the user's meanwhile as beside any git at work. A switch
// that only rewrites HEAD at the new commit (to a new branch from it, or
// detached) leaves the checkout on the commit, and the index follows there.
// The index follows as it does after `git add -A && git commit`: a one-way
// merge to the committed tree, on a private copy placed under the lock, keeps
// every entry's skip-worktree and assume-unchanged flags and a sparse
// checkout's entries and folders; a rollback writes back the index file read
// when the lock was taken, with its own times.
//
// The start-up and the next commit of the checkout finish one cut short under
// the HEAD lock and git's index lock (a lock the cut-short commit left is
// taken back from its gone owner), by the one rule of the user's hand
// (git/users_hand.h): the index is carried from the tree it held to the
// committed tree (or back after a rollback) as git's two-tree read of the
// index carries it (git::carry_index). So an entry of the user's own on a
// path the commit touches (staged, marked intent-to-add, out of the index)
// stays as the user has it; one the user only flagged (assume-unchanged,
// skip-worktree) or renamed follows with its flags (at its new name, with the
// committed blob); an entry the commit adds below a folder the user renamed
// whole follows the folder, and so does every entry of a path it does not
// touch (a new file staged, one marked with `git add -N`). The entries marked
// intent-to-add that the commit took in, which no tree holds, are noted in
// the record under the lock and known as the commit's own (marked again after
// a rollback). Where HEAD stands on the commit under another name (detached,
// or a branch the user made there), the index follows the commit there
// whatever became of the branch (moved on, deleted, back at the parent); this
// is asked first. On the way forward an entry whose file the user took back
// to the version the index holds keeps it, and a file the user changed
// otherwise is named. A branch at the parent is said never to have moved only
// where its reflogs hold every move since the write began; else the line says
// how it was taken back, or that it cannot be told. A branch that moved on, a
// checkout on another commit and an index with conflicts of the user's are
// left alone. The log says which of these it was, and what of the user's it
// kept.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "git/write_intent.h"

namespace ravel::handover {

/// What the caller proved before asking for the commit.
struct CheckpointExpectation {
    std::string branch;          ///< short name, must be checked out
    std::string parent;          ///< HEAD's commit
    std::string index_tree;      ///< the index's tree
    std::string worktree_tree;   ///< the snapshot tree that becomes the commit's tree (git's form of the files)
    std::string message;
    /// The caller has just made the branch, merge, HEAD, index and marker
    /// checks of these very values; they are repeated under the lock only.
    bool caller_proved = false;
    /// The files as a review saw them (a snapshot that ran none of the
    /// repository's filters), where that differs from worktree_tree: the
    /// caller proved worktree_tree is git's form of this tree, and the files
    /// are proven against both under the lock.
    std::optional<std::string> reviewed_tree;
};

/// Commits the snapshot on the branch; the result carries a "commit" undo token.
/// The caller has settled the checkout's cut-short checkpoint commits
/// (settle_interrupted_checkpoints) before it took its proof.
std::expected<git::GitOpResult, git::GitOpError> commit_handover_checkpoint_inner(
    std::filesystem::path const& checkout, CheckpointExpectation const& expected);

/// The journal kind of a checkpoint commit between its branch move and its index.
inline constexpr std::string_view kCheckpointCommitIntent = "checkpointCommit";

/// Brings a checkout whose checkpoint commit was cut short (its writer is
/// gone) to the write's after-state, or its rollback's: the index carried
/// from the tree it held to the tree the branch now points at, as git's
/// two-tree read carries it (the user's own entries and every entry's flags
/// kept), while the checkout holds the branch; a branch that never moved or
/// moved on since is left alone. Where HEAD stands on the commit under another name
/// (detached, or a branch the user made there), wherever the branch stands
/// since (moved on, gone, back at the parent), the index follows the commit
/// as it would under the branch's name; this is asked first. A branch at the
/// parent with HEAD elsewhere is said to have never moved only where its
/// reflogs hold every move since the write began; one a reflog names the
/// commit in was taken back since, and the line says by what. The working
/// files are never touched: on the way forward, an entry whose file the user
/// took back to the version the index holds keeps it (carry_index's AtTo).
std::expected<git::RecoveryOutcome, std::string> recover_checkpoint_commit(git::PendingIntent const& intent);

/// Settles the cut-short checkpoint commits of checkout before another write
/// of it starts; what cannot be settled yet is logged and kept.
void settle_interrupted_checkpoints(std::filesystem::path const& checkout);

/// The reviewed checkpoint as the integration command asks it: the ids are
/// verified, the reviewed state proven, and a request whose first attempt
/// already moved the branch is recognised and answered again instead of
/// making a second commit.
std::expected<git::GitOpResult, git::GitOpError> commit_reviewed_handover_checkpoint(
    std::filesystem::path const& checkout, std::string const& branch, std::string const& expected_head,
    std::string const& expected_index_tree, std::string const& expected_worktree_tree, std::string const& message);

}  // namespace ravel::handover
