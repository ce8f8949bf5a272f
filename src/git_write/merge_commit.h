// The commit of a merge with no conflict, made in the object database as git
// merge makes it, without touching the checkout: git's own merge tree, the
// message git merge writes without an editor under the repository's
// settings, the user's identity and signing settings, and around it what git
// merge leaves beside the commit (ORIG_HEAD, its automatic maintenance).
// Only where no hook of the repository's would see the merge and nothing
// else asks for git merge itself: there the merge is git's own, in the
// checkout.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace ravel::git_write {

/// What the merge commit is made of.
struct MergeCommitSpec {
    std::string source;       ///< the source branch's short name
    std::string branch;       ///< the destination branch's short name
    std::string target_sha;   ///< the first parent
    std::string source_sha;   ///< the second parent
    std::string message;      ///< the caller's message, trimmed; empty: git's default
};

/// A merge git merge would make exactly as it is made off the checkout.
struct OffCheckoutMerge {
    std::string tree;               ///< git's merge tree
    std::string message;            ///< the commit message, byte for byte as git merge writes it
    bool sign = false;              ///< signed where commit.gpgsign says
    bool auto_maintenance = true;   ///< git merge runs "maintenance run --auto" after it
};

/// How the merge of spec's commits is made off the checkout; none where only
/// git merge in the checkout gives git's result: a hook of the repository's
/// git runs during the merge, found as git finds hooks (git::git_runs_hook):
/// pre-merge-commit, prepare-commit-msg and commit-msg see the merged files,
/// the index, MERGE_HEAD and MERGE_MSG in the checkout; post-merge and
/// reference-transaction still see the merge state of its commit, and HEAD's
/// line first in the ref update; post-index-change runs at each write of the
/// index. None too for a merge that conflicts, a git without merge-tree's
/// write mode, settings only git merge applies (see read_merge_settings), a
/// message git merge would not commit (empty after its clean-up), or anything
/// of this that could not be read (git's merge is the safe side).
std::optional<OffCheckoutMerge> plan_off_checkout_merge(std::filesystem::path const& checkout,
                                                        MergeCommitSpec const& spec);

/// Makes the merge commit with `commit-tree`: both parents, the plan's tree
/// and message, signed where it says. The commit, read back with its parents
/// and tree; the error's raw text says why none was made.
std::expected<std::string, std::string> make_merge_commit(std::filesystem::path const& checkout,
                                                          MergeCommitSpec const& spec, OffCheckoutMerge const& plan);

/// ORIG_HEAD to the commit before the merge, as git merge writes it before
/// it merges; git's text when it could not.
std::expected<void, std::string> write_orig_head(std::filesystem::path const& checkout, std::string const& commit);

/// What git merge runs once its merge is in the checkout: its automatic
/// maintenance ("maintenance run --auto", which may start gc in the
/// background), with git merge's environment (GIT_REFLOG_ACTION, and
/// GITHEAD_<commit> naming the merged branch); its outcome changes nothing.
void run_after_merge(std::filesystem::path const& checkout, MergeCommitSpec const& spec, OffCheckoutMerge const& plan);

}  // namespace ravel::git_write
