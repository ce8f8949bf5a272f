// How the staging area, the advanced Git panel and the conflict resolver take
// git's reads: git's answer, or the panel's error naming the run that gave
// none; and the few questions all three ask of HEAD.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "git/branch_references.h"
#include "git/git_read.h"
#include "git_changes/changes_snapshot.h"

namespace ravel::git_changes {

/// The panel's error for a read git gave no answer to: kind unknown; the
/// message given, with the run and why as raw, or the run and why as the
/// message (git's words as raw).
git::GitOpError unanswered(git::GitNoAnswer const& none, std::string_view message = {});

/// The value git answered, or unanswered(its no-answer, message).
template <class T>
OpResult<T> answered(git::GitRead<T> read, std::string_view message = {}) {
    if (!read) return std::unexpected(unanswered(read.error(), message));
    return std::move(*read);
}

/// The panel's error for a view's first read git gave no answer to: the
/// repository's refusal where its reads are refused (git's words or the
/// read guard's reason, as git::refused_repository_error; repo is checked
/// again, with git's messages in English, only then), else
/// unanswered(none, message).
git::GitOpError unanswered_in(Path const& repo, git::GitNoAnswer const& none, std::string_view message = {});

/// The value git answered, or unanswered_in(repo, its no-answer, message).
template <class T>
OpResult<T> answered_in(Path const& repo, git::GitRead<T> read, std::string_view message = {}) {
    if (!read) return std::unexpected(unanswered_in(repo, read.error(), message));
    return std::move(*read);
}

/// The error of a write git made whose outcome could not be read back: what
/// was done, then the read that gave no answer (kind unknown).
git::GitOpError unread_after_write(std::string_view done, git::GitNoAnswer const& none);

/// A lookup that takes any of absent for git's "there is none": git's text
/// where it exited 0, none where it answered one of absent.
git::GitRead<std::optional<std::string>> read_lookup(Path const& repo, std::vector<std::string> const& args,
                                                     std::vector<git::GitExitAnswer> absent,
                                                     git::GitReadOptions options = {});

/// What "rev-parse" of "@{upstream}" answers where HEAD has no upstream
/// commit (git::kNoUpstream, and a quiet lookup's status 1).
std::vector<git::GitExitAnswer> const& no_upstream_answers();

/// HEAD's commit; none on an unborn branch.
git::GitRead<std::optional<std::string>> read_head(Path const& repo);
/// The ref HEAD names ("refs/heads/main"); none when HEAD is detached.
git::GitRead<std::optional<std::string>> read_head_ref(Path const& repo);
/// The branch HEAD names (read from its ref); none when HEAD is detached or
/// names a ref outside refs/heads/.
using git::read_checked_out_branch;
/// The commit revision names; none where git says it names no object, or an
/// object that is no commit (a tag of a tree). A revision that looks like an
/// option names nothing (git is not run).
git::GitRead<std::optional<std::string>> read_commit_of(Path const& repo, std::string const& revision);

}  // namespace ravel::git_changes
