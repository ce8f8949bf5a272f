// Turning a project folder into a git repository, without a first commit.
//
// A repository git refuses (another user's, not in safe.directory) is
// refused in git's own words, never initialised again
// (git/repository_check.h).
#pragma once

#include <expected>
#include <filesystem>

#include "git/git_operation.h"

namespace ravel::git_write {

/// git init under the lifecycle lock and the folder's write mutex; a folder
/// already inside a work tree is answered as it is.
std::expected<git::GitOpResult, git::GitOpError> git_init_repository(std::filesystem::path const& folder);

}  // namespace ravel::git_write
