// The commit of a merge with no conflict, made in the object database as git
// merge would make it, without touching the checkout: git's own merge tree,
// git's default message (or the caller's) with the repository's message
// settings, the repository's merge hooks run on a private index that holds
// the merge, the user's identity and signing settings.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"

namespace ravel::git_write {

/// The tree git's merge of the two commits gives when nothing conflicts and
/// the merge can be made off the checkout; none when it conflicts, when git
/// has no write-tree mode of merge-tree, or when the repository asks git
/// merge for what only a merge in the checkout does (signature checks of the
/// merged commit, the branch's own merge options): such a merge runs in the
/// checkout.
std::optional<std::string> clean_merge_tree(std::filesystem::path const& checkout, std::string const& branch,
                                            std::string const& target_sha, std::string const& source_sha);

/// What the merge commit is made of.
struct MergeCommitSpec {
    std::string source;       ///< the source branch's short name
    std::string branch;       ///< the destination branch's short name
    std::string target_sha;   ///< the first parent
    std::string source_sha;   ///< the second parent
    std::string tree;         ///< the merge tree
    std::string message;      ///< the caller's message, trimmed; empty: git's default
};

/// Makes the merge commit: pre-merge-commit, prepare-commit-msg and
/// commit-msg run as git merge runs them (a refusal makes nothing), the
/// message cleaned up as git does, then `commit-tree` with both parents,
/// signed where commit.gpgsign asks. The commit, read back with its parents
/// and tree; the error's raw text says why none was made.
std::expected<std::string, std::string> make_merge_commit(std::filesystem::path const& checkout,
                                                          MergeCommitSpec const& spec);

/// Runs the repository's post-merge hook, as git merge does once the merge is
/// in the checkout; its outcome changes nothing.
void run_post_merge_hook(std::filesystem::path const& checkout);

}  // namespace ravel::git_write
