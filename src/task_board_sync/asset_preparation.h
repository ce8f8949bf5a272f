// A task's images (data URLs) and attachments (local files) sealed for a
// shared board: each cut into chunks of 196000 bytes, every chunk and the
// manifest sealed under the board's epoch key; the asset id is the digest
// of the manifest frame. No network access.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.h"
#include "task_board_sync/sync_values.h"
#include "task_sync/assets.h"

namespace ravel {
struct SharedTaskBoard;
}

namespace ravel::task_board_sync {

inline constexpr std::size_t kAssetChunkSize = 196'000;

/// One attachment sealed for upload: its descriptor, the manifest frame and
/// the chunk frames in chunk order.
struct PreparedTaskSyncV2Asset {
    task_sync::TaskSyncV2AssetDescriptor descriptor;
    std::string manifest_frame;
    std::vector<std::string> chunk_frames;
};

/// One image data URL split into its media type and bytes.
struct ImageParts {
    std::string media_type;
    std::string bytes;
};
Outcome<ImageParts> task_sync_v2_image_parts(std::string_view data_url);

/// Seals one file of a task.
Outcome<PreparedTaskSyncV2Asset> prepare_task_sync_v2_asset(crypto::Key32 const& epoch_key,
                                                            SharedTaskBoard const& board, std::string const& task_id,
                                                            std::string_view content_kind, std::uint64_t display_index,
                                                            std::string const& filename, std::string const& media_type,
                                                            std::string_view content);

/// Every image, then every attachment of the task, from its two JSON texts.
Outcome<std::vector<PreparedTaskSyncV2Asset>> prepare_task_sync_v2_assets(crypto::Key32 const& epoch_key,
                                                                          SharedTaskBoard const& board,
                                                                          std::string const& task_id,
                                                                          std::string_view images_json,
                                                                          std::string_view attachments_json);
/// The same from the parsed lists.
Outcome<std::vector<PreparedTaskSyncV2Asset>> prepare_task_sync_v2_assets(crypto::Key32 const& epoch_key,
                                                                          SharedTaskBoard const& board,
                                                                          std::string const& task_id,
                                                                          std::vector<std::string> const& images,
                                                                          std::vector<std::string> const& attachments);

}  // namespace ravel::task_board_sync
