// The guarded checkpoint commit: a commit object written from a proven
// working-tree snapshot, the branch moved by one compare-and-swap
// `git update-ref` between two holds of the checkout's HEAD lock, the index
// brought along and the result proven, rolled back on failure. The branch
// move and the index that follows it are journalled (git/write_intent.h), so
// a crash between them is finished at the next start or the next commit.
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
/// gone) to the write's after-state, or its rollback's: the index set to the
/// tree the branch now points at, only while the checkout holds the branch
/// and the index is still the tree it was; a branch that never moved or moved
/// on since is left alone. Where HEAD stands on the commit under another name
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
