// The cleanup execution of a low-disk recovery: claims the preview's
// capability, requires the very request the preview answered, proves again
// under the worktree lifecycle lock that every pick is unused, unowned,
// unchanged and on the short volume, and removes the picks one at a time
// until the volume has the space it needs.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "disk_cleanup/cleanup_context.h"

namespace ravel::disk_cleanup {

/// A pick that stayed, with its code and reason.
struct SessionDiskCleanupSkip {
    std::string session_id;
    std::string code;
    std::string reason;
};

/// The execution's answer.
struct SessionDiskCleanupResult {
    std::string debug_session_id;
    std::optional<std::string> support_session_id;
    std::string destination_path;
    std::uint64_t required_bytes = 0;
    std::uint64_t available_bytes_before = 0;
    std::uint64_t available_bytes_after = 0;
    std::uint64_t reclaimed_bytes = 0;
    bool has_enough_space = false;
    std::vector<std::string> removed_session_ids;  ///< in removal order
    std::vector<SessionDiskCleanupSkip> skipped;   ///< every other pick, once
};

/// An execution request: the recovery's arguments, the token and the picks.
struct DiskCleanupExecution {
    DiskCleanupRequest request;
    std::string preview_token;
    std::vector<std::string> candidate_ids;
};

/// A skip entry.
SessionDiskCleanupSkip skip(std::string session_id, std::string_view code, std::string_view reason);

/// Removes what it may of the picks. Fails as a whole only on a gate, a
/// changed request, the lock, a storage read, an orchestration lookup or a
/// task; nothing is removed then, except by a removal task that failed after
/// it removed some.
std::expected<SessionDiskCleanupResult, std::string> execute_session_disk_cleanup_inner(
    DiskCleanupServices const& services, DiskCleanupExecution const& execution);

}  // namespace ravel::disk_cleanup
