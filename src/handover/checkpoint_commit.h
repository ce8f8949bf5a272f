// The guarded checkpoint commit: a commit object written from a proven
// working-tree snapshot and a branch moved by compare-and-swap under the
// checkout's HEAD lock, with the result proven and rolled back on failure.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"

namespace ravel::handover {

/// What the caller proved before asking for the commit.
struct CheckpointExpectation {
    std::string branch;          ///< short name, must be checked out
    std::string parent;          ///< HEAD's commit
    std::string index_tree;      ///< the index's tree
    std::string worktree_tree;   ///< the snapshot tree that becomes the commit's tree
    std::string message;
    /// The caller has just made the branch, merge, HEAD, index and marker
    /// checks of these very values; they are repeated under the lock only.
    bool caller_proved = false;
};

/// Commits the snapshot on the branch; the result carries a "commit" undo token.
std::expected<git::GitOpResult, git::GitOpError> commit_handover_checkpoint_inner(
    std::filesystem::path const& checkout, CheckpointExpectation const& expected);

/// The reviewed checkpoint as the integration command asks it: the ids are
/// verified, the reviewed state proven, and a request whose first attempt
/// already moved the branch is recognised and answered again instead of
/// making a second commit.
std::expected<git::GitOpResult, git::GitOpError> commit_reviewed_handover_checkpoint(
    std::filesystem::path const& checkout, std::string const& branch, std::string const& expected_head,
    std::string const& expected_index_tree, std::string const& expected_worktree_tree, std::string const& message);

}  // namespace ravel::handover
