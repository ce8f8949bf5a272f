// The local cache of a shared board's downloaded attachments: one folder per
// board and asset under the application data folder, each file written under
// a temporary name and renamed into place, so a cached file is whole or absent.
// Also the media-type check and the safe file name of a downloaded asset.
//
// The application data folder is RAVELTHORN_APP_DATA_DIR when set. The
// cache's folders are made, written and swept through descriptors below it,
// never through a link: a folder of the cache that is one is refused (the
// write and the start-up's sweep say so), and a stranger at a file's name is
// left and the write refused. A killed download's temporary goes at the next
// download into its folder, and at start-up.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/dir_handle.h"
#include "task_board_sync/sync_values.h"

namespace ravel {
struct SharedTaskBoard;
}

namespace ravel::task_board_sync {

/// True for a media type of 1 to 512 bytes with a "/" and no control byte,
/// DEL, "," or ";" (the two would break a data URL's header).
bool task_sync_v2_valid_mime_type(std::string_view mime_type);

/// The last path component of the manifest's file name with every character
/// other than ASCII letters, digits, space, "-", "." and "_" replaced by "_";
/// "attachment" for a name that is missing, unsafe or too long, and
/// "attachment-{asset_id}" when only dots and spaces would remain.
std::string task_sync_v2_safe_attachment_filename(std::string_view filename, std::string_view asset_id);

/// The folder of one asset's cached file: root/shared-task-assets/v2/{share}/{asset}.
std::filesystem::path task_sync_v2_attachment_folder(std::filesystem::path const& root,
                                                     std::string_view shared_project_id, std::string_view asset_id);

/// Writes the plaintext of a downloaded attachment into the cache under the
/// application data folder and answers its path. The file is written under a
/// temporary name of the application's own and renamed into place.
Outcome<std::string> write_materialized_task_sync_v2_attachment(SharedTaskBoard const& board,
                                                                std::string const& asset_id,
                                                                std::string const& filename, std::string_view bytes);

/// Removes from every asset folder of the cache under root the temporaries
/// of downloads whose maker is gone (a crash left them); the number removed
/// (none when there is no cache). The cache's folders are reached below
/// root without following a link: one that is a link is refused.
FsResult<std::size_t> sweep_task_sync_v2_attachment_cache(std::filesystem::path const& root);

}  // namespace ravel::task_board_sync
