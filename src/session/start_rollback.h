// Undoing a failed session start: its live records and row (or its recovery
// takeover), the checkout it prepared and, after a refused final disk
// admission, the branch it minted. Whatever cannot be proven safe to remove is
// kept, and the keeping is logged with its reason.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/recovery_ownership.h"
#include "worktree/worktree_roots.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The branch a start created for a fresh checkout and the commit the
/// checkout was created at (each empty when the checkout reported none).
struct MintedBranchReceipt {
    std::string branch;
    std::string head_sha;

    bool operator==(MintedBranchReceipt const&) const = default;
};

/// Removes the session's live record, permission mode and CLI conversation
/// id, ends every approval request still waiting for it, then deletes its row
/// (or, for a recovery start, undoes the recovery takeover exactly). The
/// in-memory steps always happen; the result is the database step's: nothing
/// or its error text.
std::expected<void, std::string> rollback_provisional_session_start(
    AppState& state, std::string const& session_id, std::optional<std::string> const& recovery_source_id,
    std::optional<RetiredRecoverySource> const& retired_source);

/// Removes the checkout a failed start prepared, unless a stored session
/// still records it; true only when the checkout is proven absent (no
/// directory, no registration). Uses the guard handed over (always released
/// by the time it returns), else takes the worktree lifecycle lock itself.
bool cleanup_failed_session_worktree(std::optional<worktree::WorktreeLifecycleGuard> guard, AppState& state,
                                     std::filesystem::path const& project,
                                     std::optional<std::string> const& worktree_path);

/// Deletes the branch a failed fresh start minted, only while it is a "zq/"
/// branch still at its receipt's commit, recorded by no stored or live
/// session, checked out nowhere and integrated into HEAD or its upstream;
/// true only when the branch is proven absent. Takes the worktree lifecycle
/// lock itself: the caller must not hold it.
bool cleanup_fresh_branch_after_failed_start(AppState& state, std::filesystem::path const& project,
                                             MintedBranchReceipt const& receipt);

/// The receipt of a fresh checkout; nothing for a re-attached one.
std::optional<MintedBranchReceipt> failed_start_minted_branch_receipt(bool reattached,
                                                                      std::optional<std::string> const& branch,
                                                                      std::optional<std::string> const& head_sha);

/// "sessionStartRollbackIncomplete:" followed by the compact JSON report of
/// what a low-disk rollback left behind.
std::string incomplete_low_disk_rollback_error(std::string const& session_id,
                                               std::optional<std::string> const& worktree_path,
                                               std::optional<std::string> const& branch,
                                               bool durable_rollback_complete, bool worktree_removed,
                                               bool branch_removed);

}  // namespace ravel::session
