// The deletion of stored sessions: one closed session's row, or many rows at
// once together with the worktrees and merged branches that only the deleted
// sessions used.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ravel {
class AppState;
class Database;
class TaskPool;
struct PersistedSession;
}  // namespace ravel

namespace ravel::session {

/// One unit of disk clean-up planned for deleted sessions: always a worktree
/// path, a branch, or both.
struct SessionCleanupTarget {
    std::string project_path;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    bool operator==(SessionCleanupTarget const&) const = default;
};

/// The reply of a bulk deletion.
struct BulkSessionDeleteResult {
    std::size_t deleted = 0;
    std::size_t skipped_open = 0;
    std::size_t worktrees_removed = 0;
    std::size_t worktrees_kept = 0;
    std::size_t branches_deleted = 0;
    std::vector<std::string> branches_kept_unmerged;
    bool operator==(BulkSessionDeleteResult const&) const = default;
};

/// What plan_and_delete_sessions did.
struct SessionDeletionPlan {
    std::vector<SessionCleanupTarget> targets;
    std::size_t deleted = 0;
    std::size_t skipped_open = 0;
    std::size_t shared_worktrees = 0;
};

/// What a reclaim did.
struct ReclaimOutcome {
    std::size_t worktrees_removed = 0;
    std::size_t worktrees_kept = 0;
    std::size_t branches_deleted = 0;
    std::vector<std::string> branches_not_deleted;
};

/// The single deletion (after its ownership guard): refuses a stored session
/// that is neither closed nor errored ("Cannot delete live session {}; close
/// it first"); touches nothing on disk.
std::expected<void, std::string> delete_persisted_session_inner(AppState& state, std::string const& session_id);

/// The bulk deletion (after its ownership guard): deletes the rows of the
/// closed requested sessions, then removes their worktrees and merged
/// branches that no remaining session uses.
std::expected<BulkSessionDeleteResult, std::string> delete_persisted_sessions_inner(
    TaskPool& pool, AppState& state, std::vector<std::string> const& session_ids);

/// Plans the clean-up from the rows before the deletion, then deletes the
/// rows of the requested ids that are not open, in one transaction.
std::expected<SessionDeletionPlan, std::string> plan_and_delete_sessions(Database& db,
                                                                         std::set<std::string> const& open_ids,
                                                                         std::vector<std::string> const& requested);

/// The targets no remaining open isolated session still uses (input order),
/// and how many held-back targets have a worktree.
std::pair<std::vector<SessionCleanupTarget>, std::size_t> partition_cleanup_targets_by_live_owner(
    std::vector<SessionCleanupTarget> targets, std::vector<PersistedSession> const& remaining);

/// Removes each target's worktree (never forced) and deletes its branch when
/// it is merged into the project's current branch. Runs git.
ReclaimOutcome reclaim_worktrees_and_branches(std::vector<SessionCleanupTarget> const& targets);

}  // namespace ravel::session
