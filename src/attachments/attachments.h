// Pasted attachments and file previews: images pasted into a prompt saved as
// files of the project's ".ravelthorn/attachments" folder (kept out of Git),
// the purge of old ones, and the description and bytes of any file the
// front end shows as an attachment. The temporaries a killed save left are
// swept at the next save or purge in that folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ravel::attachments {

/// The largest saved image and the largest preview read (20 MiB).
inline constexpr std::uint64_t kAttachmentSizeLimit = 20971520;

/// What the front end shows of a file.
struct AttachmentInfo {
    std::string file_path;
    std::string file_name;
    std::uint64_t file_size = 0;
    std::string mime_type;
    bool is_image = false;
};

/// The media type of a file name by its extension, and whether it is an image.
std::pair<std::string, bool> media_type_of(std::string_view file_name);

/// Saves the image as the last component of filename in the project's
/// attachments folder (replacing a file of that name whole or not at all: a
/// crash or a full disk leaves the earlier one) and keeps the program's
/// folder out of Git. The folder and its parent must be plain directories,
/// never links. The caller holds the repository mutation guard.
std::expected<AttachmentInfo, std::string> save_clipboard_image_inner(std::filesystem::path const& project,
                                                                      std::vector<std::uint8_t> const& image,
                                                                      std::string const& filename);

/// Adds the line ".ravelthorn/" to the project's ".gitignore" unless a line
/// says it already, replacing the file whole (its other lines as they were);
/// never writes through a link. Problems are only logged.
void ensure_gitignore(std::filesystem::path const& project);

/// Removes the attachments (files only) last modified more than max_age_days
/// ago; the number removed. The caller holds the repository mutation guard.
std::expected<std::uint32_t, std::string> cleanup_old_attachments_inner(std::filesystem::path const& project,
                                                                        std::uint64_t max_age_days);

/// The name, size and media type of any readable path.
std::expected<AttachmentInfo, std::string> get_file_info(std::string const& path);

/// The bytes of a regular file of at most kAttachmentSizeLimit bytes.
std::expected<std::vector<std::uint8_t>, std::string> read_file_bytes(std::string const& path);

}  // namespace ravel::attachments
