// Free-space admission of a session's workspace: the volumes a session start
// writes to must each have their headroom, else the start is refused with the
// machine-readable "lowDiskSpace:" error the front end turns into a clean-up
// offer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::worktree {

/// Free space a session start needs on the volume of its checkout (5 GiB).
inline constexpr std::uint64_t kMinimumSessionHeadroom = 5368709120ULL;
/// Free space needed on the volumes of the project, the application data
/// directory and the repository's shared git directory (128 MiB).
inline constexpr std::uint64_t kAuxiliaryHeadroom = 134217728ULL;

/// The measurement of one volume.
struct DiskHeadroom {
    std::filesystem::path path;
    std::uint64_t available_bytes = 0;
    std::uint64_t required_bytes = 0;
    bool has_enough_space = false;
};

/// A checkout a start wants to re-attach, after validation.
struct ValidatedReattachDiskTarget {
    std::string path;
    std::optional<std::string> branch;
    bool operator==(ValidatedReattachDiskTarget const&) const = default;
};

/// Where the free space and the device number of an existing path come
/// from: the file system (statvfs, stat), or volumes a test lays out.
class VolumeProbe {
public:
    virtual ~VolumeProbe() = default;
    /// Blocks available to unprivileged users times the fundamental block
    /// size (saturating), or the errno of the query.
    virtual std::expected<std::uint64_t, int> available_bytes(std::filesystem::path const& existing) const = 0;
    /// The device number of the path (links followed), or the errno.
    virtual std::expected<std::uint64_t, int> device(std::filesystem::path const& existing) const = 0;
};

/// The file system's own answers.
VolumeProbe const& system_volumes();

/// a + b, or the largest count when the sum would wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
/// "worktree" or "shared" (white space around it ignored; case matters).
std::expected<std::string, std::string> normalized_isolation(std::string_view isolation);
/// The canonical path of an existing directory; label names it in messages.
std::expected<std::filesystem::path, std::string> canonical_existing_directory(std::filesystem::path const& path,
                                                                               std::string_view label);
/// The canonical path of path or of its nearest existing ancestor.
std::expected<std::filesystem::path, std::string> nearest_existing_ancestor(std::filesystem::path const& path);
/// Bytes available to the user on the volume of the nearest existing ancestor.
std::expected<std::uint64_t, std::string> available_bytes_at(std::filesystem::path const& destination,
                                                            VolumeProbe const& volumes = system_volumes());
/// The device number of the nearest existing ancestor, as decimal text.
std::expected<std::string, std::string> filesystem_identity(std::filesystem::path const& path,
                                                            VolumeProbe const& volumes = system_volumes());
/// True when both identities can be told and are equal.
bool same_filesystem(std::filesystem::path const& a, std::filesystem::path const& b,
                     VolumeProbe const& volumes = system_volumes());

std::expected<std::optional<ValidatedReattachDiskTarget>, std::string> validate_cleanup_reattach_target(
    std::filesystem::path const& project, std::string_view isolation,
    std::optional<std::string> const& reattach_path, std::optional<std::string> const& reattach_branch);

/// The limiting volume when one lacks space, else the checkout's volume.
std::expected<DiskHeadroom, std::string> inspect_session_disk_headroom(
    std::filesystem::path const& project, std::string_view isolation,
    std::optional<std::filesystem::path> const& target, std::uint64_t required_bytes,
    VolumeProbe const& volumes = system_volumes());

/// Succeeds when every volume of the start has its headroom; else the
/// "lowDiskSpace:" text (or another error text).
std::expected<void, std::string> ensure_session_disk_headroom(std::filesystem::path const& project,
                                                              std::string_view isolation,
                                                              std::optional<std::string> const& reattach_path,
                                                              std::optional<std::string> const& reattach_branch,
                                                              VolumeProbe const& volumes = system_volumes());

/// "lowDiskSpace:" followed by the compact JSON object the front end reads.
std::string low_disk_space_error(std::filesystem::path const& destination, std::string const& isolation,
                                 std::uint64_t available, std::uint64_t required,
                                 std::optional<std::filesystem::path> const& reattach_path);

/// The total size in bytes of the tree below path, never following links.
std::expected<std::uint64_t, std::string> directory_size_without_links(std::filesystem::path const& path);

}  // namespace ravel::worktree
