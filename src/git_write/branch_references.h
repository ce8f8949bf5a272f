// Read-only questions about local branches that the git write operations ask
// before they change a branch: whether it exists and whether it is protected
// (the main checkout's branch, or a remote's default branch).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"

namespace ravel::git_write {

/// Whether refs/heads/{name} resolves (the name exactly as given).
bool branch_exists(std::filesystem::path const& checkout, std::string const& name);

/// Whether a remote's HEAD points at a branch of this name.
bool is_remote_default_branch(std::filesystem::path const& checkout, std::string const& name);

/// Why the branch must not be deleted (a whole message naming it), or none:
/// it is the branch of the repository's main checkout, or a remote's default
/// branch.
std::optional<std::string> protected_branch_reason(std::filesystem::path const& checkout, std::string const& name);

/// Whether ancestor is an ancestor of (or equal to) descendant; any answer of
/// git other than yes or no is an error ("Git could not verify the required
/// commit ancestry."), never a no.
std::expected<bool, git::GitOpError> strict_is_ancestor(std::filesystem::path const& checkout,
                                                        std::string const& ancestor, std::string const& descendant);

}  // namespace ravel::git_write
