// A shared board's images and files on this device: every asset a live task
// refers to is downloaded (its encrypted manifest, then its chunks), checked
// against its id and digests, decrypted with the board's epoch key and turned
// into a data URL (images) or a file in the attachment cache (the rest). The
// result is the local media the board's project tasks carry, in display
// order. The pull and the bootstrap fetch it before they store anything, so
// a missing or forged asset leaves the board and its pending rows as they
// were.
#pragma once

#include <cstdint>
#include <string>

#include "crypto/bytes.h"
#include "task_board_sync/project_mapping.h"
#include "task_collaboration/cloud_requests.h"
#include "task_sync/assets.h"

namespace ravel {
struct SharedTaskBoard;
}

namespace ravel::task_board_sync {

/// The service's answer to a manifest request.
struct TaskSyncV2AssetManifestWire {
    std::string asset_id;
    std::string manifest_ciphertext;
    std::string manifest_ciphertext_sha256;
    std::uint64_t chunk_count = 0;
};

/// The service's answer to a chunk request.
struct TaskSyncV2AssetChunkWire {
    std::string asset_id;
    std::uint64_t chunk_ordinal = 0;
    std::string ciphertext;
    std::string ciphertext_sha256;
};

/// One downloaded asset: where its manifest places it and its local value
/// (a data URL for an image, a cached file's path otherwise).
struct MaterializedTaskSyncV2Asset {
    std::string task_id;
    std::string content_kind;
    std::uint64_t display_index = 0;
    std::string value;
    std::string asset_id;
};

/// Downloads, verifies and decrypts one asset of the board.
Outcome<MaterializedTaskSyncV2Asset> materialize_task_sync_v2_asset(
    task_collaboration::CloudRequestTarget const& target, SharedTaskBoard const& board, crypto::Key32 const& epoch_key,
    std::string const& device_id, task_sync::TaskSyncV2AssetDescriptor const& descriptor);

/// The images and attachments texts of every live task of the board state,
/// each in display order; the first failing asset fails the whole board.
Outcome<LocalTaskMedia> materialize_task_sync_v2_board_media(task_collaboration::CloudRequestTarget const& target,
                                                             SharedTaskBoard const& board,
                                                             crypto::Key32 const& epoch_key,
                                                             std::string const& device_id,
                                                             task_sync::TaskSyncV2BoardState const& state);

}  // namespace ravel::task_board_sync

RAVEL_JSON_DECLARE(ravel::task_board_sync::TaskSyncV2AssetManifestWire)
RAVEL_JSON_DECLARE(ravel::task_board_sync::TaskSyncV2AssetChunkWire)
