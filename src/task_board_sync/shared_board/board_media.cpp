/*
 * Turns the encrypted assets of a board state into values this device can use. The board-level
 * call walks the tasks and hands each asset descriptor to the single-asset call, which fetches and
 * decrypts the manifest, then fetches the chunks that manifest names. Each stage is checked
 * against something already established: the manifest against the descriptor's id, the chunks
 * against the manifest, the joined bytes against the manifest's length and digest. A failure ends
 * the whole run with an error text, so the caller gets media for the full board or none.
 */
#include "task_board_sync/shared_board/board_media.h"

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "json/json.h"
#include "json/record.h"
#include "settings/base64.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/attachment_cache.h"
#include "task_sync/codec.h"
#include "task_sync/records.h"

namespace ravel::json {
// Both specialisations stand ahead of the define macros below, because a template has to be
// specialised before its first use. All four fields are required, so an answer lacking one does
// not pass as a manifest with default values.
template <>
struct RecordSpec<ravel::task_board_sync::TaskSyncV2AssetManifestWire> {
    using S = ravel::task_board_sync::TaskSyncV2AssetManifestWire;
    static constexpr std::string_view name = "TaskSyncV2AssetManifestWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::asset_id>("asset_id"),
        required<&S::manifest_ciphertext>("manifest_ciphertext"),
        required<&S::manifest_ciphertext_sha256>("manifest_ciphertext_sha256"),
        required<&S::chunk_count>("chunk_count"),
    };
};
template <>
struct RecordSpec<ravel::task_board_sync::TaskSyncV2AssetChunkWire> {
    using S = ravel::task_board_sync::TaskSyncV2AssetChunkWire;
    static constexpr std::string_view name = "TaskSyncV2AssetChunkWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::asset_id>("asset_id"),
        required<&S::chunk_ordinal>("chunk_ordinal"),
        required<&S::ciphertext>("ciphertext"),
        required<&S::ciphertext_sha256>("ciphertext_sha256"),
    };
};
}  // namespace ravel::json

RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::TaskSyncV2AssetManifestWire)
RAVEL_JSON_DEFINE_RECORD(ravel::task_board_sync::TaskSyncV2AssetChunkWire)

namespace ravel::task_board_sync {

namespace {

std::unexpected<std::string> refuse_media(std::string_view text) { return std::unexpected(std::string(text)); }

// One value of a task's images or attachments, with what orders it.
struct PlacedMedia {
    // Taken from the decrypted manifest, not from the descriptor's position in the task.
    std::uint64_t display_index = 0;
    std::string asset_id;
    std::string value;
};

// The values in display order (ties by asset id) as a compact JSON array.
Outcome<std::string> ordered_media_text(std::vector<PlacedMedia>& items, std::string_view failure) {
    // The asset id settles equal indexes, so the result does not depend on the order of download:
    // (2, "a"), (1, "c"), (1, "b") come out as b, c, a. An empty list ends as [].
    std::sort(items.begin(), items.end(), [](PlacedMedia const& a, PlacedMedia const& b) {
        return std::tie(a.display_index, a.asset_id) < std::tie(b.display_index, b.asset_id);
    });
    Json list = Json::array();
    for (auto const& item : items) {
        // One value that is not valid UTF-8 fails the whole list; skipping it would leave the task
        // short of a file without notice.
        if (!is_valid_utf8(item.value)) return refuse_media(failure);
        list.push_back(item.value);
    }
    return dump_json(list);
}

}  // namespace

// Works from the outside in: board binding, manifest frame, manifest contents, chunk frames,
// joined plaintext. The local value is made only after the last digest has matched, so partly
// checked bytes do not reach the attachment cache. The epoch key must belong to the board's
// current key epoch, since that number goes into the requests and into both decrypt calls.
Outcome<MaterializedTaskSyncV2Asset> materialize_task_sync_v2_asset(
    task_collaboration::CloudRequestTarget const& target, SharedTaskBoard const& board, crypto::Key32 const& epoch_key,
    std::string const& device_id, task_sync::TaskSyncV2AssetDescriptor const& descriptor) {
    if (board.membership_generation < 0) return refuse_media("The local shared-board generation is invalid.");
    // Checked before the cast to unsigned, where -1 would turn into 18446744073709551615.
    if (board.key_epoch < 0) return refuse_media("The local shared-board key epoch is invalid.");
    auto const key_epoch = static_cast<std::uint64_t>(board.key_epoch);
    // One epoch key opens everything here, so a descriptor of epoch 3 on a board at epoch 4 is
    // refused before any request is sent.
    if (descriptor.key_epoch != key_epoch) return refuse_media("A shared task asset belongs to a retired board key epoch.");
    auto const& asset_id = descriptor.asset_id;
    TRY_VOID(task_sync::validate_asset_refs({asset_id}));
    auto const& share = board.shared_project_id;
    // The manifest request and each chunk request carry this same query, so all of them name one
    // device, generation and epoch.
    auto const query =
        fmt::format("device_id={}&membership_generation={}&key_epoch={}", device_id, board.membership_generation,
                    board.key_epoch);

    TaskSyncV2AssetManifestWire answer;
    TRY_VOID(task_collaboration::cloud_get(
        target, fmt::format("/v1/task-shares/{}/v2/assets/{}/manifest?{}", share, asset_id, query),
        task_collaboration::answer_into(answer)));
    // Encoding and digest are checked on the ciphertext, before the key is used. The expected id
    // comes from the descriptor, so a well-formed manifest of another asset fails here even when
    // its own digest is right.
    TRY_VOID(task_sync::validate_frame_encoding(answer.manifest_ciphertext, task_sync::FrameKind::Standard));
    TRY_VOID(task_sync::decode_32_bytes(answer.manifest_ciphertext_sha256, "asset manifest ciphertext hash"));
    // The id of an asset is the digest of its manifest frame.
    if (answer.asset_id != asset_id ||
        task_sync::sha256_text(answer.manifest_ciphertext) != answer.manifest_ciphertext_sha256 ||
        answer.manifest_ciphertext_sha256 != asset_id)
        return refuse_media("Ravelthorn Cloud returned an invalid encrypted task asset manifest.");
    auto manifest = TRY(task_sync::decrypt_asset_manifest(epoch_key, share, key_epoch, answer.manifest_ciphertext));
    if (!std::in_range<std::size_t>(answer.chunk_count))
        return refuse_media("Ravelthorn Cloud returned too many encrypted task asset chunks.");
    // The service states the chunk count outside the encrypted manifest; the two must agree before
    // a chunk is requested.
    if (manifest.chunks.size() != answer.chunk_count || !task_sync_v2_valid_mime_type(manifest.mime_type))
        return refuse_media("The decrypted task asset manifest is invalid.");
    bool const image = manifest.content_kind == "image";
    if (image && !manifest.mime_type.starts_with("image/"))
        return refuse_media("A shared task image has an invalid media type.");
    // Where std::size_t has 32 bits, the cast below would cut a length of 5000000000 to 705032704.
    if (!std::in_range<std::size_t>(manifest.content_length))
        return refuse_media("The shared task asset is too large for this installation.");
    auto const content_length = static_cast<std::size_t>(manifest.content_length);

    std::string plaintext;
    // The decrypted manifest decides which chunks are fetched and in what order they are joined.
    // Without chunks the loop is skipped, and only a declared length of 0 with the digest of the
    // empty text passes the check after it.
    for (auto const& entry : manifest.chunks) {
        TaskSyncV2AssetChunkWire chunk;
        TRY_VOID(task_collaboration::cloud_get(
            target, fmt::format("/v1/task-shares/{}/v2/assets/{}/chunks/{}?{}", share, asset_id, entry.ordinal, query),
            task_collaboration::answer_into(chunk)));
        if (chunk.chunk_ordinal > task_sync::kMaxUint53)
            return refuse_media("Ravelthorn Cloud returned an invalid task asset chunk ordinal.");
        TRY_VOID(task_sync::validate_frame_encoding(chunk.ciphertext, task_sync::FrameKind::Standard));
        TRY_VOID(task_sync::decode_32_bytes(chunk.ciphertext_sha256, "asset chunk ciphertext hash"));
        // The digest is matched twice: with the manifest entry, which ties the chunk to this
        // asset, and with a fresh hash of the ciphertext, which ties it to the bytes received.
        if (chunk.asset_id != asset_id || chunk.chunk_ordinal != entry.ordinal ||
            chunk.ciphertext_sha256 != entry.ciphertext_sha256 ||
            task_sync::sha256_text(chunk.ciphertext) != chunk.ciphertext_sha256)
            return refuse_media("Ravelthorn Cloud returned an invalid encrypted task asset chunk.");
        auto piece = TRY(task_sync::decrypt_asset_chunk(epoch_key, share, key_epoch, manifest.source_id,
                                                        manifest.content_kind, chunk.chunk_ordinal, chunk.ciphertext));
        // Earlier rounds keep the plaintext within content_length, so the subtraction cannot wrap.
        // With 10 bytes declared and 6 held, a piece of 4 fits and one of 5 is refused before it
        // is appended.
        if (piece.size() > content_length - plaintext.size())
            return refuse_media("A decrypted shared task asset exceeds its declared length.");
        plaintext.append(piece.begin(), piece.end());
    }
    // The loop only caps the size; this also catches a total that is too short and content that
    // differs at the right length.
    if (plaintext.size() != content_length || task_sync::sha256_text(plaintext) != manifest.content_sha256)
        return refuse_media("A downloaded shared task asset did not match its encrypted manifest.");

    std::string value;
    if (image)
        value = "data:" + manifest.mime_type + ";base64," + base64_encode(plaintext);
    else
        value = TRY(write_materialized_task_sync_v2_attachment(board, asset_id, manifest.filename, plaintext));
    return MaterializedTaskSyncV2Asset{manifest.task_id, manifest.content_kind, manifest.display_index,
                                       std::move(value), asset_id};
}

// Handles one asset after another and stops at the first error. A tombstoned task gets no entry,
// while a live task without assets gets one holding two empty arrays.
Outcome<LocalTaskMedia> materialize_task_sync_v2_board_media(task_collaboration::CloudRequestTarget const& target,
                                                             SharedTaskBoard const& board,
                                                             crypto::Key32 const& epoch_key,
                                                             std::string const& device_id,
                                                             task_sync::TaskSyncV2BoardState const& state) {
    LocalTaskMedia media;
    for (auto const& entry : state.tasks) {
        auto const& task = entry.second.task;
        if (task.tombstone) continue;
        std::vector<PlacedMedia> images;
        std::vector<PlacedMedia> attachments;
        for (auto const& descriptor : task.shared_assets) {
            auto asset = TRY(materialize_task_sync_v2_asset(target, board, epoch_key, device_id, descriptor));
            // The manifest names its own task, so a descriptor that turns up under another task
            // does not bring its file along.
            if (asset.task_id != task.id) return refuse_media("A shared task asset is bound to a different task.");
            PlacedMedia placed{asset.display_index, std::move(asset.asset_id), std::move(asset.value)};
            if (asset.content_kind == "image")
                images.push_back(std::move(placed));
            else if (asset.content_kind == "attachment")
                attachments.push_back(std::move(placed));
            else
                return refuse_media("A shared task asset has an unsupported content kind.");
        }
        auto images_text = TRY(ordered_media_text(images, "Could not store shared task images locally."));
        auto attachments_text = TRY(ordered_media_text(attachments, "Could not store shared task attachments locally."));
        // Images come first in the pair and attachments second. Both are plain array texts, so
        // nothing else would reveal a swap.
        media.emplace(task.id, std::pair(std::move(images_text), std::move(attachments_text)));
    }
    return media;
}

}  // namespace ravel::task_board_sync
