// The commit of exactly the paths the user picked in the changes list, only
// while the checkout is still in the state the user reviewed; every change
// that was not picked stays where it was, staged or not.
//
// The recovery of its record untracks only the new files still merely
// marked; one the user staged since is named and kept.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "git/git_operation.h"
#include "git/source_changes.h"
#include "git/write_intent.h"

namespace ravel::git_write {

/// What the user reviewed and picked.
struct SelectedCommitRequest {
    std::string message;
    std::vector<std::string> selected_paths;
    std::optional<std::vector<git::WorktreeSourceChange>> reviewed_changes;
    std::optional<std::string> expected_source_snapshot_sha;
    std::optional<std::string> expected_source_head_sha;
};

/// The recovery of a selected commit that a crash cut short after it marked
/// new files for the index ("selectedCommit"): without the commit, the marks
/// go again.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_selected_commit(git::PendingIntent const& intent);

/// The selected commit; blocking, under the lifecycle lock. Recorded before
/// it marks new files for the index.
std::expected<git::GitOpResult, git::GitOpError> git_commit_selected_blocking_reviewed(
    std::filesystem::path const& checkout, SelectedCommitRequest const& request);

/// The tree the commit would record: base plus the pathspecs as they are in
/// the working tree, built in a private index.
std::expected<std::string, git::GitOpError> snapshot_selected_working_tree(std::filesystem::path const& checkout,
                                                                           std::string const& base,
                                                                           std::vector<std::string> const& pathspecs);

/// Adds the change's path (and a rename's previous path) once each.
void append_reviewed_change_pathspecs(git::WorktreeSourceChange const& change, std::vector<std::string>& pathspecs,
                                      std::set<std::string>& added);

}  // namespace ravel::git_write
