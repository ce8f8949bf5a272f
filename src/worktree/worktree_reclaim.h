// Reclaiming disk space from managed checkouts the user no longer needs:
// every managed linked checkout of a project classified under the
// user-confirmed authority, and the removal of a confirmed selection, each
// proven again under the locks.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/record.h"
#include "worktree/cleanup_rules.h"

namespace ravel {
class AppState;
}

namespace ravel::worktree {

/// The classification of one checkout.
enum class ReclaimState { Reclaimable, KeptDirty, KeptUnmerged, InUse, Blocked };

/// One classified checkout.
struct ReclaimableWorktree {
    std::string project_path;
    std::string worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> session_id;
    std::optional<std::string> session_name;
    std::uint64_t estimated_bytes = 0;
    ReclaimState state = ReclaimState::Blocked;
    std::optional<std::string> reason;
};

/// One checkout the user confirmed.
struct ReclaimRequest {
    std::string project_path;
    std::string worktree_path;
    std::optional<std::string> branch;
};

/// What became of one request.
struct ReclaimOutcomeItem {
    std::string worktree_path;
    bool removed = false;
    std::uint64_t reclaimed_bytes = 0;
    std::optional<std::string> reason;
};

/// The answer of reclaim_worktrees.
struct ReclaimSummary {
    std::uint64_t removed_count = 0;
    std::uint64_t kept_count = 0;
    std::uint64_t reclaimed_bytes = 0;
    std::vector<ReclaimOutcomeItem> items;
};

/// The state and reason of a preflight outcome; none for Removed.
std::optional<std::pair<ReclaimState, std::string>> state_for_outcome(WorktreeSweepOutcome outcome);
/// Every managed linked checkout of the project, in git's order; the
/// refusal of a project whose reads are refused, or the run that gave no
/// answer, as the error (never no checkouts).
std::expected<std::vector<ReclaimableWorktree>, std::string> classify_project(AppState& state,
                                                                              std::string const& project_path);
/// The project path of every session row, unique, in ascending byte order.
std::expected<std::vector<std::string>, std::string> known_project_paths(AppState& state);

std::expected<std::vector<ReclaimableWorktree>, std::string> list_reclaimable_worktrees_inner(
    AppState& state, std::optional<std::string> const& project_path);
std::expected<std::optional<ReclaimableWorktree>, std::string> preview_worktree_reclaim_inner(
    AppState& state, std::string const& project_path, std::string const& worktree_path);
std::expected<ReclaimSummary, std::string> reclaim_worktrees_inner(AppState& state,
                                                                   std::vector<ReclaimRequest> const& requests);

}  // namespace ravel::worktree

namespace ravel::json {

template <>
struct EnumSpec<worktree::ReclaimState> {
    static constexpr std::string_view name = "ReclaimState";
    static constexpr std::string_view names[] = {"reclaimable", "keptDirty", "keptUnmerged", "inUse", "blocked"};
};

template <>
struct RecordSpec<worktree::ReclaimableWorktree> {
    static constexpr std::string_view name = "ReclaimableWorktree";
    static constexpr FieldSpec fields[] = {
        required<&worktree::ReclaimableWorktree::project_path>("projectPath"),
        required<&worktree::ReclaimableWorktree::worktree_path>("worktreePath"),
        optional<&worktree::ReclaimableWorktree::branch>("branch"),
        optional<&worktree::ReclaimableWorktree::session_id>("sessionId"),
        optional<&worktree::ReclaimableWorktree::session_name>("sessionName"),
        required<&worktree::ReclaimableWorktree::estimated_bytes>("estimatedBytes"),
        required<&worktree::ReclaimableWorktree::state>("state"),
        optional<&worktree::ReclaimableWorktree::reason>("reason"),
    };
};

template <>
struct RecordSpec<worktree::ReclaimRequest> {
    static constexpr std::string_view name = "ReclaimRequest";
    static constexpr FieldSpec fields[] = {
        required<&worktree::ReclaimRequest::project_path>("projectPath"),
        required<&worktree::ReclaimRequest::worktree_path>("worktreePath"),
        optional<&worktree::ReclaimRequest::branch>("branch"),
    };
};

template <>
struct RecordSpec<worktree::ReclaimOutcomeItem> {
    static constexpr std::string_view name = "ReclaimOutcomeItem";
    static constexpr FieldSpec fields[] = {
        required<&worktree::ReclaimOutcomeItem::worktree_path>("worktreePath"),
        required<&worktree::ReclaimOutcomeItem::removed>("removed"),
        required<&worktree::ReclaimOutcomeItem::reclaimed_bytes>("reclaimedBytes"),
        optional<&worktree::ReclaimOutcomeItem::reason>("reason"),
    };
};

template <>
struct RecordSpec<worktree::ReclaimSummary> {
    static constexpr std::string_view name = "ReclaimSummary";
    static constexpr FieldSpec fields[] = {
        required<&worktree::ReclaimSummary::removed_count>("removedCount"),
        required<&worktree::ReclaimSummary::kept_count>("keptCount"),
        required<&worktree::ReclaimSummary::reclaimed_bytes>("reclaimedBytes"),
        required<&worktree::ReclaimSummary::items>("items"),
    };
};

}  // namespace ravel::json
