// What the writes of this module that take several git steps share for their
// records in the journal of git writes (git/write_intent.h): judging, after
// a crash, where the checkout stands and removing a branch left behind.
//
// The writes of several git steps record themselves before their first step:
// a branch creation with its switch ("createBranch", branch_creation.h), a
// switch that stashes, commits or creates a tracking branch first
// ("switchBranch", switch_recovery.h), the undo of a branch creation
// ("undoCreateBranch", undo.h), a first commit ("rootCommit", commit.h) and a
// selected commit that marks new files ("selectedCommit", selected_commit.h);
// a merge git makes in the checkout has its own record ("checkoutMerge",
// merge_recovery.h). After a crash the next start, or the next call of the
// same write in that checkout, brings the checkout to the write's after-state
// where its last step ran, else undoes what it wrote the way its failure path
// does, by the one rule of the user's hand (git/users_hand.h), and logs its
// one line of what it did and what of the user's it kept.
//
// A failed first commit or switch commit puts back the index file it saved
// before staging (every entry's flags with it). A recovery, which has only
// the record, takes the checkout's HEAD lock and git's index lock and carries
// the index back from what "add -A" staged as git's two-tree read of the
// index carries it (git::carry_index): the entries the earlier tree holds
// keep their flags, every entry of a path "add -A" did not stage (a new file
// staged, one marked with `git add -N`) stays, and the files "add -A" took in
// from their intent-to-add marks (noted in the record before it ran) are
// marked again. Where the user has changed a path it staged (its entry, a
// flag on it, or its file) or switched away since, the staging (or the switch
// commit) is kept whole, as plain git keeps it.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_read.h"

namespace ravel::git_write {

/// Whether the checkout is where a write found it: on prev_branch, or (with
/// none) detached at prev_head; or why git gave no answer.
git::GitRead<bool> checkout_is_at(std::filesystem::path const& checkout, std::optional<std::string> const& prev_branch,
                                  std::string const& prev_head);

/// Removes a branch a write created and could not finish with: only while it
/// still points at sha and no checkout holds it. Nothing when it is gone
/// (already, or now); else why it was kept; the error where git gave no
/// answer for where the branch is or which checkout holds it, so a recovery
/// keeps its record.
std::expected<std::optional<std::string>, std::string> remove_branch_left_behind(
    std::filesystem::path const& checkout, std::string const& branch, std::string const& sha);

}  // namespace ravel::git_write
