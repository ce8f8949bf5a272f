// What the low-disk cleanup commands share: the services they are handed,
// the request of a recovery step, its admission (the gates and the first
// disk check every step runs), the support session check, and the copies of
// the session registries they judge candidates by.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "disk_cleanup/cleanup_targets.h"
#include "disk_cleanup/disk_space_check.h"
#include "disk_cleanup/recovery_identity.h"

namespace ravel {
class AppState;
class TaskPool;
class TerminalPool;
}  // namespace ravel

namespace ravel::disk_cleanup {

class CleanupPreviewRegistry;

/// The services a preview or an execution works with.
struct DiskCleanupServices {
    TaskPool& pool;
    AppState& state;
    TerminalPool& terminals;
    CleanupPreviewRegistry& previews;
    worktree::VolumeProbe const& volumes = worktree::system_volumes();
};

/// The arguments every step of a recovery passes.
struct DiskCleanupRequest {
    std::string debug_session_id;
    std::string project_path;
    std::string isolation;
    std::optional<std::string> reattach_worktree_path;
    std::optional<std::string> reattach_branch;
    std::optional<std::string> support_session_id;
    std::vector<std::string> open_session_ids;
    std::optional<std::uint64_t> required_bytes;
};

/// What the admission established.
struct CleanupAdmission {
    std::string project_path;  ///< canonical, as text
    std::string isolation;     ///< normalised
    std::optional<worktree::ValidatedReattachDiskTarget> reattach_target;
    SessionDiskSpaceCheck check;
    std::optional<std::string> support_session_id;  ///< trimmed
};

/// The gates (id, cancellation, start-up recovery, ownership), the request's
/// values, the first disk check and the support session, in that order; the
/// first failure's text.
std::expected<CleanupAdmission, std::string> admit_cleanup_request(DiskCleanupServices const& services,
                                                                   DiskCleanupRequest const& request);

/// The trimmed support session id, none when blank or absent, or one of the
/// "supportSessionUnavailable:" / "supportSessionProjectMismatch:" refusals.
std::expected<std::optional<std::string>, std::string> validate_support_session(
    AppState& state, std::optional<std::string> const& support_session_id, std::string const& project_path);

/// Copies of what says a session is in use, each taken under its own lock.
struct SessionSnapshot {
    std::vector<PersistedSession> rows;  ///< newest first
    SessionIdSet was_open;
    SessionIdSet lifecycle_claims;
    LiveSessionMap live;
    SessionIdSet handle_ids;
    SessionIdSet recovery_ids;
};

/// The snapshot; a storage error's text or a registry's refusal.
std::expected<SessionSnapshot, std::string> take_session_snapshot(AppState& state);

}  // namespace ravel::disk_cleanup
