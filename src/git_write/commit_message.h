// The rewrite of the tip commit's message, and nothing else, while the
// branch and the checkout are exactly as the commit left them.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"

namespace ravel::git_write {

/// Rewrites HEAD's message when HEAD is still expected_head; blocking.
std::expected<git::GitOpResult, git::GitOpError> amend_commit_message_blocking(std::filesystem::path const& checkout,
                                                                               std::string const& expected_head,
                                                                               std::string const& message);

}  // namespace ravel::git_write
