// Sending one encrypted asset to the service: every chunk frame in ordinal
// order, then its manifest. Shared by the uploads of a save and the staging
// of a key rotation, which differ only in where the asset goes, the labels
// of their idempotency keys and how they read each receipt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "task_board_sync/asset_preparation.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::task_collaboration {

/// Where one asset goes and how each of its receipts is judged.
struct EncryptedAssetRoute {
    /// Chunks go to "{asset_path}/chunks/{ordinal}", the manifest to "{asset_path}/finalize".
    std::string asset_path;
    std::string device_id;
    /// The binding's current values; negative ones are refused before any request.
    std::int64_t membership_generation = 0;
    std::int64_t key_epoch = 0;
    /// Labels of the idempotency keys of a chunk and of the finalize request.
    std::string_view chunk_label;
    std::string_view finalize_label;
    /// Posts one chunk body and judges its receipt.
    std::function<Outcome<void>(std::string const& path, Json const& body)> send_chunk;
    /// Posts the finalize body and judges its receipt against the chunks sent.
    std::function<Outcome<void>(std::string const& path, Json const& body, std::size_t chunk_count)> send_finalize;
};

/// Sends the asset's chunks one after another, checks that its manifest
/// hashes to its asset id, then finalizes it.
Outcome<void> send_encrypted_asset(EncryptedAssetRoute const& route, task_board_sync::PreparedTaskSyncV2Asset const& asset);

}  // namespace ravel::task_collaboration
