// The exits by which git 2.39 tells the readers of the views that something
// is not there: each its status and the words git's standard error then
// holds (matched under LC_ALL=C). A run that ends any other way is no answer.
#pragma once

#include "git/git_read.h"

namespace ravel::git {

/// No repository from the folder: "fatal: not a git repository (or any of
/// the parent directories): .git".
inline constexpr GitExitAnswer kNotARepository{128, "not a git repository"};
/// A folder in no work tree where one is needed (a repository's own
/// folder, "rev-parse --show-toplevel" there): "fatal: this operation must
/// be run in a work tree".
inline constexpr GitExitAnswer kNoWorkTree{128, "must be run in a work tree"};
/// HEAD names a branch without a commit, asked by "git log":
/// "fatal: your current branch 'main' does not have any commits yet".
inline constexpr GitExitAnswer kNoCommitsYet{128, "does not have any commits yet"};
/// "rev-parse --verify" (without --quiet) of a revision that is not there:
/// "fatal: Needed a single revision".
inline constexpr GitExitAnswer kNoSingleRevision{128, "Needed a single revision"};
/// A revision that names nothing where git could also take it for a path
/// ("rev-parse --abbrev-ref HEAD" before the first commit): "fatal:
/// ambiguous argument 'HEAD': unknown revision or path not in the working
/// tree."
inline constexpr GitExitAnswer kUnknownRevision{128, "unknown revision or path not in the working tree"};
/// A range one of whose ends is not there ("log a..b --"): "fatal: bad
/// revision 'a..b'".
inline constexpr GitExitAnswer kBadRevision{128, "bad revision"};
/// "write-tree" of an index with unmerged entries: "fatal: git-write-tree:
/// error building trees".
inline constexpr GitExitAnswer kUnwritableIndex{128, "error building trees"};
/// A quiet lookup that found nothing: "rev-parse --verify --quiet" of a ref
/// that is not there, "symbolic-ref -q" of a ref that is not there or is no
/// symbolic ref (a detached HEAD), "config --get" of a key that is not set;
/// and a quiet no: "merge-base --is-ancestor" of a commit that is none,
/// "check-ref-format" of a name that is not one. Status 1 and no "fatal:" or
/// "error:".
inline constexpr GitExitAnswer kQuietAbsence{1, {}};

/// "@{upstream}" that names nothing: no upstream configured for the branch,
/// a detached HEAD, a branch without a commit, or an upstream whose
/// remote-tracking branch is not there.
inline constexpr GitExitAnswer kNoUpstream[] = {
    {128, "no upstream configured for branch"},
    {128, "HEAD does not point to a branch"},
    {128, "no such branch"},
    {128, "not stored as a remote-tracking branch"},
    kUnknownRevision,
};

}  // namespace ravel::git
