// Committing exactly the reviewed staged selection: HEAD moves only from the
// reviewed branch at the reviewed commit, to a commit of the reviewed tree; a
// commit that would hold more (a hook staged files) is refused before any
// ref moves.
//
// git's move is judged by git/reviewed_head_hooks.h while git holds the ref
// locks, the commit written beside the record before the ref moves; the index
// a refused commit's hook changed is put back under git's index lock only
// while HEAD is still the reviewed one. The next start acts on nothing but
// what those hooks recorded, and decides by the one rule of the user's hand
// (git/users_hand.h, under the checkout's HEAD lock and git's index lock):
// where the user changed a path the hook staged (its entry or its file
// matching neither the reviewed tree nor the hook's), or moved HEAD, the
// index is left as it stands; else the reviewed tree comes back by git's
// two-tree read of the index alone, which keeps every entry of the user's own
// (a `git add -N` one among them) and every entry's flags. Its log line says
// what it did and what of the user's it kept.
//
// The commit decides only from runs that answered ("is anything staged", its
// check of HEAD after git, the restore of the index under its lock); one
// whose outcome git made but could not be read back says what was done
// (git_answers.h).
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
