// Whether a folder is a work tree git reads, a repository it refuses, or no
// repository at all: the check the views and writes make first. A
// repository git refuses (another user's, not in safe.directory; a format
// or extension this git does not know) and one whose reads the read guard
// refuses are repositories: a view shows them as such with the reason, a
// write refuses with it, and neither says "not a Git repository". Where git
// could not be run to tell (it did not start, or did not finish), nothing
// is known of the folder: a view or a write answers that as its error.
//
// Only git's own words ("not a git repository", status 128) say that a folder
// is none, and a folder that is not there is none whatever the run did; a git
// that could not load or allocate, or was ended by a signal, is a failed check
// (WorkTreeCheck::failed).
//
// - A failed check is the answer of every view (get_git_status, get_git_branch,
//   get_git_log, get_git_diff, get_git_changes, get_git_change_diff,
//   get_branch_graph, list_branches, list_branches_detailed,
//   get_conflict_state, get_upstream_status, the handover evidence) and the
//   refusal of every write (kind unknown, its text then "Nothing was
//   changed."), never "not a Git repository", no commits, no merge or no
//   remote; a recovery of an interrupted write waits for a later pass
//   (recovery_outside_work_tree, write_intent.h).
// - A refused repository is one: the views answer is_git_repo/isGitRepo true
//   with the reason under refused (get_git_status, get_git_branch,
//   get_git_diff, get_git_changes, get_branch_graph, get_conflict_state,
//   get_upstream_status); the source changes, get_git_change_diff, the log, the
//   commit range, both branch lists and the handover evidence answer it as
//   their error (the reason alone: a list is never empty for it, and the
//   evidence never says "no longer a Git repository"); a write refuses with it
//   (refused_repository_error), never "This folder is not a Git repository.".
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_operation.h"
#include "git/git_read.h"
#include "git/git_runner.h"

namespace ravel::git {

/// What "rev-parse --is-inside-work-tree" found for a folder.
struct WorkTreeCheck {
    /// In a work tree: one git reads, or (with refused) a repository whose
    /// reads are refused.
    bool inside = false;
    /// Why git's reads are not run there: git's own words and remedy, or the
    /// read guard's reason.
    std::optional<std::string> refused;
    /// Why git could not tell: "Couldn't check {folder} with git: " and the
    /// runner's error (git did not start, was not contained or did not
    /// finish). inside is false then, and means nothing.
    std::optional<std::string> failed;

    /// A work tree git reads.
    bool readable() const { return inside && !refused; }
    /// Why a view cannot show what git holds there: failed, else refused;
    /// none for a work tree git reads and for a folder that is no repository.
    std::optional<std::string> unreadable() const { return failed ? failed : refused; }
};

/// The check for dir: one git run, with git's messages in English so that
/// its refusal is told from "not a git repository" whatever the locale. A
/// folder that is not there (or cannot be entered) is no work tree, whatever
/// the run did.
WorkTreeCheck check_work_tree(std::filesystem::path const& dir);

/// git's refusal of a repository it found, in git's words (its standard
/// error, trimmed, remedy included), when a run's standard error is one:
/// dubious ownership, a repository format version or extension this git
/// does not know. Messages in English (a run under LC_ALL=C).
std::optional<std::string> git_repository_refusal(std::string_view stderr_text);

/// Whether git can be started in dir: a folder that is there and can be
/// entered (the current one where none is named). A view of a folder that
/// is not there answers as for no repository, whatever its run did.
bool enterable_folder(std::filesystem::path const& dir);

/// Why the repository of a read that gave no answer is refused, where that
/// is why: the read guard's reason, or git's own words (a read that names an
/// exit answer with words runs under LC_ALL=C, so they can be matched).
std::optional<std::string> refused_repository(GitNoAnswer const& none);

/// A write's refusal of a repository whose reads are refused: kind unknown,
/// the reason then "Nothing was changed." as the message, the reason as raw.
GitOpError refused_repository_error(std::string const& reason);

/// The refusal of a write in a folder that is no work tree git reads: the
/// repository's refusal where there is one, the check's failure (kind
/// unknown, its text then "Nothing was changed.") where git
/// could not tell, else "This folder is not a Git repository." (notARepo).
std::unexpected<GitOpError> not_a_work_tree(WorkTreeCheck const& check);
/// The same, checking dir first.
std::unexpected<GitOpError> not_a_work_tree(std::filesystem::path const& dir);

/// outcome, except that a notARepo refusal in a repository whose reads are
/// refused names that refusal instead (dir is checked only then).
template <class T>
std::expected<T, GitOpError> naming_refused_repository(std::filesystem::path const& dir,
                                                       std::expected<T, GitOpError> outcome) {
    if (outcome || outcome.error().kind != GitErrorKind::NotARepo) return outcome;
    if (auto why = check_work_tree(dir).refused) return std::unexpected(refused_repository_error(*why));
    return outcome;
}

}  // namespace ravel::git
