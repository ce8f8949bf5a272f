// The checkouts registered with a repository, as the system and the front end
// see them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "git/worktree_records.h"
#include "json/record.h"

namespace ravel::worktree {

/// One checkout: its path, branch, HEAD and flags.
struct WorktreeInfo {
    std::string path;
    std::optional<std::string> branch;
    std::optional<std::string> head_sha;
    bool is_main = false;
    bool locked = false;
    bool managed = false;
};

WorktreeInfo to_info(git::WorktreeRecord const& r);

/// The lenient reader with the managed flag from the managed roots.
std::vector<git::WorktreeRecord> worktree_records(std::filesystem::path const& repo);
/// The strict reader: an unreadable registry is an error.
std::expected<std::vector<WorktreeInfo>, std::string> list_worktrees_checked(std::filesystem::path const& repo);
/// The listing command: every failure gives an empty list.
std::vector<WorktreeInfo> list_worktrees(std::filesystem::path const& repo);
/// True when dir lies in a linked checkout rather than the primary one.
bool is_linked_worktree(std::filesystem::path const& dir);
/// The proof that candidate is a live linked checkout of repo.
std::expected<WorktreeInfo, std::string> registered_linked_worktree(std::filesystem::path const& repo,
                                                                    std::filesystem::path const& candidate);
/// True when some entry has the same comparable path.
bool registry_contains_worktree_path(std::vector<WorktreeInfo> const& entries, std::filesystem::path const& path);

}  // namespace ravel::worktree

namespace ravel::json {
template <>
struct RecordSpec<worktree::WorktreeInfo> {
    static constexpr std::string_view name = "WorktreeInfo";
    static constexpr FieldSpec fields[] = {
        required<&worktree::WorktreeInfo::path>("path"),
        optional<&worktree::WorktreeInfo::branch>("branch"),
        optional<&worktree::WorktreeInfo::head_sha>("headSha"),
        required<&worktree::WorktreeInfo::is_main>("isMain"),
        required<&worktree::WorktreeInfo::locked>("locked"),
        required<&worktree::WorktreeInfo::managed>("managed"),
    };
};
}  // namespace ravel::json
