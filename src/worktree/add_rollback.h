// The protocol around "git worktree add": a free target before the add, and a
// fail-closed rollback after a failed one.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "git/git_operation.h"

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
std::expected<WorktreeDebrisOutcome, std::string> clear_empty_worktree_debris(std::filesystem::path const& path);
/// True when the checkout is proven gone and the branch ended as its case requires.
bool cleanup_failed_worktree_add(std::filesystem::path const& repo, std::filesystem::path const& checkout,
                                 std::string const& branch, FailedAddBranch const& branch_case);
std::string failed_worktree_add_message(std::string const& default_message, std::optional<std::string> const& detail,
                                        bool rolled_back, std::filesystem::path const& checkout,
                                        std::string const& branch, std::string const& operation);
bool git_error_reports_full_disk(std::string_view text);
/// The branch's commit id, nothing when it does not exist, or an error text.
std::expected<std::optional<std::string>, std::string> branch_tip_checked(std::filesystem::path const& repo,
                                                                          std::string const& branch);
/// "lowDiskSpace:{...}" for a failed add whose git error reports a full disk.
std::optional<std::string> low_disk_detail(std::string const& git_error, std::filesystem::path const& checkout,
                                           std::optional<std::filesystem::path> const& reattach_path);
/// "lowDiskSpace:" followed by the compact JSON object the front end reads.
std::string low_disk_space_error(std::filesystem::path const& destination, std::string const& isolation,
                                 std::uint64_t available, std::uint64_t required,
                                 std::optional<std::filesystem::path> const& reattach_path);
/// Bytes available to the user on the volume of the nearest existing ancestor.
std::expected<std::uint64_t, std::string> available_bytes_at(std::filesystem::path const& destination);

}  // namespace ravel::worktree
