/*
 * Answers whether the volumes behind a session start have room, after four checks in order: id,
 * project folder, isolation and reattach target. The first that fails hands back its error text,
 * so the volumes are measured only for inputs that passed them all. The measurement's path and
 * byte counts then become the record, and too little space is a normal answer with
 * has_enough_space false.
 */
#include "disk_cleanup/disk_space_check.h"

#include "core/text.h"
#include "disk_cleanup/recovery_identity.h"

namespace ravel::disk_cleanup {

std::expected<SessionDiskSpaceCheck, std::string> check_disk_space(std::string_view debug_session_id,
                                                                   DiskSpaceRequest const& request,
                                                                   worktree::VolumeProbe const& volumes) {
    auto id = validate_debug_session_id(debug_session_id);
    if (!id) return std::unexpected(id.error());
    auto project = worktree::canonical_existing_directory(request.project_path, "projectPath");
    if (!project) return std::unexpected(project.error());
    auto isolation = worktree::normalized_isolation(request.isolation);
    if (!isolation) return std::unexpected(isolation.error());
    auto target = worktree::validate_cleanup_reattach_target(*project, *isolation, request.reattach_worktree_path,
                                                             request.reattach_branch);
    if (!target) return std::unexpected(target.error());
    // A request can raise the requirement but not lower it: absent or smaller values yield
    // kMinimumSessionHeadroom.
    std::uint64_t required = request.required_bytes && *request.required_bytes > worktree::kMinimumSessionHeadroom
                                 ? *request.required_bytes
                                 : worktree::kMinimumSessionHeadroom;
    // Stays empty when validation yields no reattach target.
    std::optional<std::filesystem::path> target_path;
    if (*target) target_path = std::filesystem::path((*target)->path);
    auto headroom = worktree::inspect_session_disk_headroom(*project, *isolation, target_path, required, volumes);
    if (!headroom) return std::unexpected(headroom.error());
    return SessionDiskSpaceCheck{std::move(*id), utf8_lossy(headroom->path.native()), headroom->available_bytes,
                                 headroom->required_bytes, headroom->has_enough_space};
}

}  // namespace ravel::disk_cleanup
