// The cleanup preview of a low-disk recovery: the checkouts of closed
// sessions on the short volume that could be removed, their sizes, whether
// removing them all would be enough, and the one-time token an execution
// needs. The preview removes nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "disk_cleanup/cleanup_context.h"

namespace ravel::disk_cleanup {

/// One removable checkout of a preview.
struct SessionDiskCleanupCandidate {
    std::string session_id;
    std::string name;
    std::string project_path;
    std::string worktree_path;
    std::string branch;
    std::uint64_t estimated_bytes = 0;
};

/// The preview's answer.
struct SessionDiskCleanupPreview {
    std::string debug_session_id;
    std::optional<std::string> support_session_id;
    std::string preview_token;
    std::string destination_path;
    std::uint64_t available_bytes = 0;
    std::uint64_t required_bytes = 0;
    std::uint64_t reclaimable_bytes = 0;
    bool would_have_enough_space = false;
    std::vector<SessionDiskCleanupCandidate> candidates;  ///< largest first, then by session id
};

/// Admits the request, selects the targets, proves under the worktree
/// lifecycle lock that no writer remains in each, measures the survivors on
/// a pool task and stores the capability. Unsuitable checkouts are only left
/// out; a failed gate, lock, storage read or task fails the preview.
std::expected<SessionDiskCleanupPreview, std::string> preview_session_disk_cleanup_inner(
    DiskCleanupServices const& services, DiskCleanupRequest const& request);

}  // namespace ravel::disk_cleanup
