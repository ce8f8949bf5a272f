// Which closed sessions' checkouts the low-disk cleanup may consider, who
// else still claims a checkout, and the proof from git's own records that
// removing it loses nothing. The size of a checkout is measured by
// worktree::directory_size_without_links.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app_state/session_info.h"
#include "storage/session_store.h"
#include "worktree/cleanup_rules.h"

namespace ravel::disk_cleanup {

/// The authority of the low-disk clean-up: the user picks every checkout
/// it removes from a preview of exactly that checkout. (The automatic
/// authority keeps every checkout on this platform.)
inline constexpr worktree::CleanupAuthority kCleanupAuthority = worktree::CleanupAuthority::UserConfirmed;

/// One inactive isolated session checkout considered for clean-up.
struct CleanupTarget {
    std::string session_id;
    std::string name;
    std::string project_path;
    std::string worktree_path;  ///< trimmed, never empty
    std::string branch;         ///< trimmed, never empty
};

/// What the in-memory session registry says of one session.
struct LiveSessionEntry {
    SessionStatus status = SessionStatus::Starting;
    std::optional<std::string> worktree_path;
};

/// A copy of the registered sessions, by id.
using LiveSessionMap = std::unordered_map<std::string, LiveSessionEntry>;

/// A target for a closed, isolated, non-Team row with a worktree path and a
/// branch; none otherwise.
std::optional<CleanupTarget> target_from_session(PersistedSession const& row);

/// True when another row, whatever its status, records the same checkout.
bool has_other_durable_owner(std::vector<PersistedSession> const& rows, CleanupTarget const& target);

/// True when another row that is neither errored nor closed, or another
/// registered session that is not closed, claims the same checkout.
bool has_other_live_owner(std::vector<PersistedSession> const& rows, LiveSessionMap const& live,
                          CleanupTarget const& target);

/// Succeeds while the checkout is still a managed linked worktree on its
/// recorded branch, integrated, clean and holding nothing worth keeping;
/// else the reason. Starts git processes: call it on a pool task.
std::expected<void, std::string> candidate_is_still_redundant(CleanupTarget const& target);

}  // namespace ravel::disk_cleanup
