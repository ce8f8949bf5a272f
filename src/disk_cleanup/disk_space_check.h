// The free-space check of a session start under a low-disk recovery id: the
// same measurement as the start's admission, answered as a record instead of
// a refusal.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "worktree/disk_headroom.h"

namespace ravel::disk_cleanup {

/// The answer of a disk-space check.
struct SessionDiskSpaceCheck {
    std::string debug_session_id;
    std::string destination_path;
    std::uint64_t available_bytes = 0;
    std::uint64_t required_bytes = 0;
    bool has_enough_space = false;
};

/// What a start asks of the disk, as the front end passes it.
struct DiskSpaceRequest {
    std::string project_path;
    std::string isolation;
    std::optional<std::string> reattach_worktree_path;
    std::optional<std::string> reattach_branch;
    std::optional<std::uint64_t> required_bytes;  ///< raised to the session minimum
};

/// Measures the volumes of the start: the limiting one when one lacks
/// space, else the checkout's. The first failing step's text otherwise.
std::expected<SessionDiskSpaceCheck, std::string> check_disk_space(
    std::string_view debug_session_id, DiskSpaceRequest const& request,
    worktree::VolumeProbe const& volumes = worktree::system_volumes());

}  // namespace ravel::disk_cleanup
