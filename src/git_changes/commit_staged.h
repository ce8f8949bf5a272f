// Committing exactly the reviewed staged selection; a commit that holds more
// than was reviewed (a hook staged files) is rolled back.
#pragma once

#include <optional>
#include <string>

#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

OpResult<git::GitOpResult> commit_staged(Path const& repo, std::string const& message, bool amend,
                                         std::optional<std::string> const& expected_head_sha,
                                         std::string const& expected_index_tree_sha);

/// Moves the ref HEAD named back to head_before while it still points at
/// new_head (deletes it after a first commit); nothing, or why not.
std::optional<std::string> rollback_hook_drift_commit(Path const& repo, std::optional<std::string> const& symbolic_before,
                                                      std::optional<std::string> const& head_before,
                                                      std::optional<std::string> const& new_head);

}  // namespace ravel::git_changes
