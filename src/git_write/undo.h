// The undo of a git write from its undo token, run only while the checkout
// is still exactly as the write left it.
//
// The undo of a commit, merge or pull moves the branch by compare-and-swap
// under the HEAD lock (handover/branch_move.h), the files of a merge or pull
// following by git's refusing read: a commit, switch or save the user made
// meanwhile stays.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git/git_operation.h"
#include "git/write_intent.h"

namespace ravel::git_write {

/// An unsafeUndo refusal with its files and an empty raw text.
git::GitOpError unsafe_undo(std::string message, std::vector<std::string> files = {});

/// Nothing while HEAD, the branch and (when dirty_blocks) the uncommitted
/// files are as the token expects, else the unsafeUndo refusal.
std::expected<void, git::GitOpError> verify_undo_context(std::filesystem::path const& checkout,
                                                         git::UndoToken const& token, bool dirty_blocks);

/// The recovery of an undo of a branch creation that a crash cut short
/// between switching back and deleting the branch ("undoCreateBranch"): the
/// branch goes while it still points where it was created.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_branch_creation_undo(
    git::PendingIntent const& intent);

/// Reverses the write the token describes; takes the repository write mutex.
std::expected<git::GitOpResult, git::GitOpError> undo_git_op(std::filesystem::path const& checkout,
                                                             git::UndoToken const& token);

}  // namespace ravel::git_write
