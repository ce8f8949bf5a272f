// Committing exactly the reviewed staged selection: HEAD moves only from the
// reviewed branch at the reviewed commit, to a commit of the reviewed tree; a
// commit that would hold more (a hook staged files) is refused before any
// ref moves.
#pragma once

#include <optional>
#include <string>

#include "git/write_intent.h"
#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

/// Commits the reviewed staged selection. Recorded before the commit
/// ("commitStaged"), with the commit git's hooks accepted or refused written
/// beside the record before HEAD moves, so the next start finishes a commit a
/// crash cut short.
OpResult<git::GitOpResult> commit_staged(Path const& repo, std::string const& message, bool amend,
                                         std::optional<std::string> const& expected_head_sha,
                                         std::string const& expected_index_tree_sha);

/// The recovery of a commit that a crash cut short ("commitStaged"): a
/// commit of the reviewed tree is whole (where HEAD stands on it under
/// another name, the line says where the branch stands); after a commit the
/// hooks refused for holding more, the index a hook changed goes back to the
/// reviewed tree while HEAD is still the reviewed one. No ref is moved.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_staged_commit(git::PendingIntent const& intent);

/// Moves the ref HEAD named back to head_before while it still points at
/// new_head (deletes it after a first commit); nothing, or why not. Used only
/// where git ran no reference-transaction hook.
std::optional<std::string> rollback_hook_drift_commit(Path const& repo, std::optional<std::string> const& symbolic_before,
                                                      std::optional<std::string> const& head_before,
                                                      std::optional<std::string> const& new_head);

}  // namespace ravel::git_changes
