// The proofs that guarded commits and merges take of a checkout: no merge in
// progress, no conflict markers added, the exact destination before a merge
// and its exact restoration after a failed one, and the compare-and-swap
// deletion of a branch.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/git_operation.h"
#include "git/git_read.h"

namespace ravel::handover {

/// Whether MERGE_HEAD exists; an inspection failure is an error.
std::expected<bool, git::GitOpError> merge_head_present(std::filesystem::path const& checkout);
/// The paths with unmerged index entries, sorted, once each, as git's listing
/// of the index's entries names them (its working files are not looked at);
/// a failed listing is the refusal naming it.
std::expected<std::vector<std::string>, git::GitOpError> unmerged_paths(std::filesystem::path const& checkout);
/// The full id (lower case) once git confirms it names an object of kind
/// ("commit" or "tree"); label names the value in refusals.
std::expected<std::string, git::GitOpError> require_existing_git_object(std::filesystem::path const& project,
                                                                        std::string_view label, std::string_view value,
                                                                        std::string_view kind);
/// Refuses (mergeConflict) while a merge is being resolved.
std::expected<void, git::GitOpError> ensure_no_merge_in_progress(std::filesystem::path const& checkout);

/// The paths in which tree adds conflict markers relative to base, sorted.
std::expected<std::vector<std::string>, git::GitOpError> conflict_marker_files_between(
    std::filesystem::path const& checkout, std::string const& base, std::string const& tree);
/// The paths named by the "leftover conflict marker" lines of a diff --check report.
std::vector<std::string> parse_conflict_marker_report(std::string const& report);

/// A checkout before a merge.
struct MergeDestinationSnapshot {
    std::string head;
    std::string index_tree;
    std::string worktree_tree;
    std::optional<std::string> branch;
};

/// Takes the snapshot without changing the checkout.
std::expected<MergeDestinationSnapshot, git::GitOpError> capture_merge_destination(
    std::filesystem::path const& checkout);
/// Nothing when the checkout equals the snapshot with no merge pending, else why not.
std::expected<void, std::string> prove_merge_destination_restored(std::filesystem::path const& checkout,
                                                                  MergeDestinationSnapshot const& snapshot);

/// The older conflict prediction through the three-argument merge-tree.
struct LegacyMergePrediction {
    bool conflict = false;
    std::vector<std::string> files;  // each path as merge-tree wrote it, U+FFFD where not UTF-8
};
/// The prediction, or why git gave no answer to one of its runs.
git::GitRead<LegacyMergePrediction> read_legacy_merge_tree_conflicts(std::filesystem::path const& checkout,
                                                                     std::string const& destination,
                                                                     std::string const& source);

/// The unstaged and the untracked (not ignored) files, sorted, once each; a
/// failed listing is an error.
std::expected<std::vector<std::string>, git::GitOpError> unstaged_or_untracked_files(
    std::filesystem::path const& checkout);

/// Why a branch was not deleted: git's answer kept it (it is checked out, gone
/// or moved), or a git run gave no answer or the deletion itself failed, so
/// nothing is known yet.
struct BranchKept {
    std::string message;
    bool answered = true;
};

/// Deletes refs/heads/{branch} only while it names expected and is not checked out.
std::expected<void, BranchKept> delete_local_branch_if_exact(std::filesystem::path const& checkout,
                                                             std::string const& branch, std::string const& expected);

}  // namespace ravel::handover
