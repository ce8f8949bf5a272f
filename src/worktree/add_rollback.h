// The protocol around "git worktree add": a free target before the add, and a
// fail-closed rollback after a failed one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "worktree/disk_headroom.h"

namespace ravel::worktree {

/// What lies at a target path; the first two mean the path is free.
enum class WorktreeDebrisOutcome { Missing, RemovedEmpty, PreservedOccupied, PreservedLiveWorktree, PreservedOutsideManagedRoot };

std::string_view debris_outcome_name(WorktreeDebrisOutcome o);

/// What the rollback may do with the branch of the failed add.
struct FailedAddBranch {
    bool fresh = true;                    ///< created by the failed add (else it existed before)
    std::optional<std::string> tip;       ///< expected tip (fresh) or recorded tip (existing)
};

std::expected<void, git::GitOpError> prepare_worktree_target(std::filesystem::path const& target);
/// Removes an empty folder at path under a managed root; anything else stays
/// (an error where it could not be inspected, or git gave no answer whether
/// it is a live checkout).
std::expected<WorktreeDebrisOutcome, std::string> clear_empty_worktree_debris(std::filesystem::path const& path);
/// True when the checkout is proven gone and the branch ended as its case requires.
bool cleanup_failed_worktree_add(std::filesystem::path const& repo, std::filesystem::path const& checkout,
                                 std::string const& branch, FailedAddBranch const& branch_case);
std::string failed_worktree_add_message(std::string const& default_message, std::optional<std::string> const& detail,
                                        bool rolled_back, std::filesystem::path const& checkout,
                                        std::string const& branch, std::string const& operation);
bool git_error_reports_full_disk(std::string_view text);
/// "lowDiskSpace:{...}" for a failed add whose git error reports a full disk.
std::optional<std::string> low_disk_detail(std::string const& git_error, std::filesystem::path const& checkout,
                                           std::optional<std::filesystem::path> const& reattach_path);

}  // namespace ravel::worktree
