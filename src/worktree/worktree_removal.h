// The plain removal of an isolated checkout that its owner (session clean-up,
// fleet workspaces) no longer needs.
#pragma once

#include <expected>
#include <filesystem>

#include "git/git_operation.h"

namespace ravel::worktree {

/// Detaches the managed links, then lets git remove the checkout ("--force"
/// only when asked). Takes the repository write mutex.
std::expected<git::GitOpResult, git::GitOpError> remove_worktree(std::filesystem::path const& repo,
                                                                 std::filesystem::path const& checkout, bool force);

/// Removes the per-repository directory of a checkout when it is empty and
/// under a managed root; every error is ignored.
void drop_empty_repo_parent(std::filesystem::path const& checkout);

}  // namespace ravel::worktree
