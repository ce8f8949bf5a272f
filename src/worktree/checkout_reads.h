// The questions the worktree, session and clean-up code ask git about a
// checkout before they decide: each answer is git's, or says which run gave
// none and why (git/git_read.h), so no removal, prune or reset ever takes a
// failed run for "no such branch" or "not integrated".
//
// Every decision of this folder reads git so (these reads: the work-tree
// check, HEAD's commit and branch, a branch's tip, ancestry; cleanup_rules.h:
// integration against HEAD and the upstream): an exit git gives for "there is
// none" (no such branch, a detached HEAD, no commits yet, no upstream, no
// ancestor, no repository) is an answer, any other end of the run is no
// answer. A sweep, reclaim or collection whose proof gave no answer keeps the
// checkout (logged with the run); the creation, re-attachment, removal,
// checkpoint revert and studio restore refuse naming the run, never "no
// longer exists", "not in this branch's history", "changed" or "no commits
// yet"; the supervised-integration guard refuses a write where the repository
// identity it compares gave no answer. In a project git refuses (another
// user's, not in safe.directory) each write and view answers with git's own
// words and remedy (git/repository_check.h), never as a folder that is no
// repository.
//
// The session's checkout writes (the Merge Queue's finalize and both
// discards, a failed start's branch clean-up, the worktree step of a
// clean-up) decide from these reads too and refuse the same way; the clean-up
// prunes only through prune_managed_registrations (worktree_registry.h).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "git/git_read.h"

namespace ravel::worktree {

/// A write's refusal where a check it decides from gave no answer (why names
/// it): kind unknown, why then "Nothing was changed.", why as raw.
std::unexpected<git::GitOpError> unanswered_write(std::string const& why);

/// Whether dir is a work tree git reads: false for a folder that is not
/// there, that git says is no repository, or a repository git refuses; the
/// check's failure where git could not tell.
std::expected<bool, std::string> read_work_tree(std::filesystem::path const& dir);

/// The full id revision names peeled to kind ("commit", "tree"); none where
/// git says there is no such object, or that the object is of another kind
/// (a tree given for a commit). A revision that looks like an option names
/// nothing (git is not run).
git::GitRead<std::optional<std::string>> read_peeled_id(std::filesystem::path const& dir, std::string const& revision,
                                                        std::string const& kind);

/// The commit HEAD names; none on a branch with no commits yet.
git::GitRead<std::optional<std::string>> read_head_commit(std::filesystem::path const& dir);

/// The branch HEAD names, read from its ref; none when HEAD is detached or
/// names a ref outside refs/heads/.
git::GitRead<std::optional<std::string>> read_head_branch(std::filesystem::path const& checkout);

/// The commit refs/heads/{branch} names; none where there is no such branch.
git::GitRead<std::optional<std::string>> read_branch_tip(std::filesystem::path const& repo, std::string const& branch);

/// Whether ancestor is an ancestor of (or is) descendant ("merge-base
/// --is-ancestor": status 0 yes, 1 no).
git::GitRead<bool> read_is_ancestor(std::filesystem::path const& repo, std::string const& ancestor,
                                    std::string const& descendant);

}  // namespace ravel::worktree
