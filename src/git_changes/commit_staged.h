// Committing exactly the reviewed staged selection; a commit that holds more
// than was reviewed (a hook staged files) is rolled back.
#pragma once

#include <optional>
#include <string>

#include "git/write_intent.h"
#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

/// Commits the reviewed staged selection. Recorded before the commit
/// ("commitStaged"), so a crash between a hook's drifted commit and its
/// rollback is finished by the next start.
OpResult<git::GitOpResult> commit_staged(Path const& repo, std::string const& message, bool amend,
                                         std::optional<std::string> const& expected_head_sha,
                                         std::string const& expected_index_tree_sha);

/// The recovery of a commit that a crash cut short ("commitStaged"): a
/// commit of more than the reviewed tree is rolled back and the reviewed
/// index restored; a commit of the reviewed tree is whole.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_staged_commit(git::PendingIntent const& intent);

/// Moves the ref HEAD named back to head_before while it still points at
/// new_head (deletes it after a first commit); nothing, or why not.
std::optional<std::string> rollback_hook_drift_commit(Path const& repo, std::optional<std::string> const& symbolic_before,
                                                      std::optional<std::string> const& head_before,
                                                      std::optional<std::string> const& new_head);

}  // namespace ravel::git_changes
