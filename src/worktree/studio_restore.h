// Going back to a checkpoint of a studio turn inside an isolated workspace
// without rewriting history: unsaved work is saved as a commit, then a new
// commit on top of HEAD takes the checkpoint's tree.
//
// A save of unsaved work that fails puts back the index file it saved, every
// entry's flags with it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "shell/shell_payloads.h"

namespace ravel {
class AppState;
}

namespace ravel::worktree {

using ravel::StudioRestoreError;
using ravel::StudioRestoreOutcome;

/// The restore itself (blocking); the caller holds the lifecycle lock.
std::expected<StudioRestoreOutcome, StudioRestoreError> studio_restore_turn_inner(std::filesystem::path const& workspace,
                                                                                 std::string const& target);
/// The command body: the lifecycle lock, then the restore (blocking).
std::expected<StudioRestoreOutcome, StudioRestoreError> studio_restore_turn(AppState& state,
                                                                           std::string const& worktree_path,
                                                                           std::string const& target_sha);
/// Saves unsaved work of the workspace as a commit of its own.
std::expected<void, StudioRestoreError> snapshot_dirty_tree(std::filesystem::path const& workspace);

}  // namespace ravel::worktree
