// The commit of every change of a checkout (what "git add -A" would stage)
// on its current branch, proven free of newly added conflict markers.
//
// It commits what `git add -A && git commit` would: the working-tree snapshot
// is the tree `git add -A` stages on the index (a file added with `git add
// -f` stays in, one removed with `git rm --cached` that the ignore rules
// leave out stays out, the index's flags honoured), taken through the
// repository's filters (ConfiguredPrograms::AsGit: a file under git-crypt's
// or transcrypt's filter is committed as the filter stores it). On a branch
// with commits the checkpoint commit (handover/checkpoint_commit.h) moves
// HEAD with git commit's reflog entries ("commit: <subject>", on HEAD, the
// branch and each branch kept as an alias on the way) and keeps git's index
// lock until the index follows; the first commit is git's own ("commit
// (initial): <subject>"), and a failed one puts back the index file it saved
// before staging (interrupted_writes.h).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"
#include "git/write_intent.h"

namespace ravel::git_write {

/// The recovery of a first commit that a crash cut short between staging
/// and committing ("rootCommit"): the index staged for it goes back to the
/// one the user had. Once a commit stands at HEAD or on the branch, it is
/// left whole, and the line says where the branch stands (gone, or left by
/// the checkout).
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_root_commit(git::PendingIntent const& intent);

/// Commits all changes with message; blocking, under the lifecycle lock. The
/// first commit of a branch is recorded before it stages anything.
std::expected<git::GitOpResult, git::GitOpError> git_commit_blocking(std::filesystem::path const& checkout,
                                                                     std::string const& message);

}  // namespace ravel::git_write
