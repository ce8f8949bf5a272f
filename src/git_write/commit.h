// The commit of every change of a checkout (what "git add -A" would stage)
// on its current branch, proven free of newly added conflict markers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"

namespace ravel::git_write {

/// Commits all changes with message; blocking, under the lifecycle lock.
std::expected<git::GitOpResult, git::GitOpError> git_commit_blocking(std::filesystem::path const& checkout,
                                                                     std::string const& message);

}  // namespace ravel::git_write
