// Encrypted attachments of shared tasks: descriptors, the manifest and chunk
// records, their additional data, and sealing and opening of chunks and
// manifests under a board's epoch key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/read.h"
#include "task_sync/codec.h"

namespace ravel::task_sync {

/// One asset a task refers to: its id and the epoch whose key sealed it.
struct TaskSyncV2AssetDescriptor {
    std::string asset_id;
    std::uint64_t key_epoch = 0;
    bool operator==(TaskSyncV2AssetDescriptor const&) const = default;
};

/// One chunk entry of a manifest.
struct TaskSyncV2AssetChunk {
    std::uint64_t ordinal = 0;
    std::string ciphertext_sha256;
    bool operator==(TaskSyncV2AssetChunk const&) const = default;
};

/// The plaintext of a manifest frame: what one attachment is and its chunks.
struct TaskSyncV2AssetManifest {
    std::uint8_t v = 2;
    std::string kind = "asset";
    std::string project;
    std::uint64_t key_epoch = 0;
    std::string source_id;
    std::string task_id;
    std::string content_kind;
    std::uint64_t display_index = 0;
    std::string filename;
    std::string mime_type;
    std::string content_sha256;
    std::uint64_t content_length = 0;
    std::vector<TaskSyncV2AssetChunk> chunks;
    bool operator==(TaskSyncV2AssetManifest const&) const = default;
};

inline constexpr std::size_t kMaxAssetRefs = 256;

Outcome<void> validate_asset_id(std::string_view text);
Outcome<void> validate_asset_refs(std::vector<std::string> const& refs);
Outcome<void> validate_descriptor(TaskSyncV2AssetDescriptor const& descriptor);

/// The additional data of an asset frame; kind is "manifest", "image" or
/// "attachment", the ordinal is given for chunk frames only.
Outcome<std::string> asset_aad(std::string_view project, std::uint64_t key_epoch, std::string_view source_id,
                               std::string_view kind, std::optional<std::uint64_t> ordinal);

Outcome<std::string> encrypt_asset_chunk(Key32 const& epoch_key, std::string_view project,
                                         std::uint64_t key_epoch, std::string_view source_id,
                                         std::string_view content_kind, std::uint64_t ordinal, ByteView chunk);
Outcome<Bytes> decrypt_asset_chunk(Key32 const& epoch_key, std::string_view project, std::uint64_t key_epoch,
                                   std::string_view source_id, std::string_view content_kind,
                                   std::uint64_t ordinal, std::string_view frame);

Outcome<std::string> encode_asset_manifest(TaskSyncV2AssetManifest const& manifest);
Outcome<std::string> encrypt_asset_manifest(Key32 const& epoch_key, TaskSyncV2AssetManifest const& manifest);
Outcome<TaskSyncV2AssetManifest> decrypt_asset_manifest(Key32 const& epoch_key, std::string_view project,
                                                        std::uint64_t key_epoch, std::string_view frame);
/// The canonical JSON of a manifest, without its rules.
Outcome<std::string> canonical_value(TaskSyncV2AssetManifest const& manifest);

}  // namespace ravel::task_sync

RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2AssetDescriptor)
RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2AssetChunk)
RAVEL_JSON_DECLARE(ravel::task_sync::TaskSyncV2AssetManifest)
