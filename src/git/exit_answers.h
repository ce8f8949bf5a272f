// The exits by which git 2.39 tells the readers of the views that something
// is not there: each its status and the words git's standard error then
// holds (matched under LC_ALL=C). A run that ends any other way is no answer.
//
// A revision built from a path ("<rev>:<path>", ":<stage>:<path>") is read
// through cat-file or "rev-parse --verify", which never take an argument for a
// file to look at: without "--", show, log and diff check whether each revision
// is also a file, and one longer than a file name may be (a name of 254 bytes
// after its revision) fails there. Each of git's words for such a path that is
// not there is an answer (kPathNotInRevision, kPathNotAtStage).
#pragma once

#include "git/git_read.h"

namespace ravel::git {

/// No repository from the folder: "fatal: not a git repository (or any of
/// the parent directories): .git".
inline constexpr GitExitAnswer kNotARepository{128, "not a git repository"};
/// "git diff" in a folder of no repository, which it takes for a diff of two
/// paths missing --no-index: "warning: Not a git repository. Use --no-index
/// to compare two paths outside a working tree" and its usage.
inline constexpr GitExitAnswer kDiffOutsideRepository{129, "Not a git repository"};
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

/// A path that the commit or tree of "<rev>:<path>" does not hold ("cat-file
/// -t", "cat-file blob", "rev-parse" of it), in each of git's words for
/// it: "fatal: path 'p' does not exist in '<rev>'", "fatal: path 'p' exists
/// on disk, but not in '<rev>'" where a file stands at the path in the work
/// tree, and "fatal: path 'sub/p' exists, but not 'p'" where it is asked
/// from a folder of the work tree that holds it.
inline constexpr GitExitAnswer kPathNotInRevision[] = {
    {128, "does not exist in '"},
    {128, "exists on disk, but not in '"},
    {128, "exists, but not '"},
};
/// A path that ":<stage>:<path>" does not find at that stage of the index, in
/// each of git's words for it: "fatal: path 'p' is in the index, but not at
/// stage 2", "fatal: path 'sub/p' is in the index, but not 'p'" (asked from
/// a folder of the work tree), "fatal: path 'p' exists on disk, but not in
/// the index", "fatal: path 'p' does not exist (neither on disk nor in the
/// index)".
inline constexpr GitExitAnswer kPathNotAtStage[] = {
    {128, "is in the index, but not at stage"},
    {128, "is in the index, but not '"},
    {128, "exists on disk, but not in the index"},
    {128, "does not exist (neither on disk nor in the index)"},
};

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
