// Bringing back the checkout of a resumed isolated session on its existing
// branch, or proving that the checkout on disk is the one it owned.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"
#include "worktree/worktree_registry.h"

namespace ravel::worktree {

/// The caller holds the worktree lifecycle guard; this takes the project's
/// repository write mutex for the whole call.
std::expected<WorktreeInfo, git::GitOpError> reattach_worktree(std::filesystem::path const& project,
                                                               std::filesystem::path const& checkout,
                                                               std::string const& branch);

/// True when path (existing or not) lies below a managed worktree root.
bool lies_under_managed_root(std::filesystem::path const& path);

}  // namespace ravel::worktree
