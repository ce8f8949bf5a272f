/*
 * Turns a prepared asset into JSON request bodies, one per chunk frame and one for the manifest,
 * and hands them to the route's two callbacks, which do the posting. The first chunk whose receipt
 * is refused ends the run with that error, so finalize is requested only once every chunk has been
 * accepted.
 */
#include "task_collaboration/encrypted_asset_upload.h"

#include <fmt/format.h>

#include "json/json.h"
#include "task_board_sync/sync_values.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

Outcome<void> send_encrypted_asset(EncryptedAssetRoute const& route, task_board_sync::PreparedTaskSyncV2Asset const& asset) {
    if (route.membership_generation < 0)
        return std::unexpected(std::string("The local shared-board generation is invalid."));
    if (route.key_epoch < 0) return std::unexpected(std::string("The local shared-board key epoch is invalid."));
    // The bodies carry unsigned numbers. Without the checks above, a generation of -1 would be
    // cast to 18446744073709551615.
    auto const generation = static_cast<std::uint64_t>(route.membership_generation);
    auto const epoch = static_cast<std::uint64_t>(route.key_epoch);
    auto const& asset_id = asset.descriptor.asset_id;

    for (std::size_t ordinal = 0; ordinal < asset.chunk_frames.size(); ++ordinal) {
        auto const& frame = asset.chunk_frames[ordinal];
        Json body = Json::object();
        body["device_id"] = route.device_id;
        body["membership_generation"] = generation;
        body["key_epoch"] = epoch;
        body["ciphertext"] = frame;
        body["ciphertext_sha256"] = task_sync::sha256_text(frame);
        // The ordinal sets the keys of one asset's chunks apart. No attempt counter goes into
        // them.
        body["idempotency_key"] = task_board_sync::task_sync_v2_idempotency_key(asset_id, route.chunk_label, ordinal);
        if (auto sent = route.send_chunk(fmt::format("{}/chunks/{}", route.asset_path, ordinal), body); !sent)
            return sent;
    }

    auto const manifest_digest = task_sync::sha256_text(asset.manifest_frame);
    // The asset id must be the SHA-256 of the manifest frame. On a mismatch the chunks have
    // already gone out, but the asset is not finalized.
    if (manifest_digest != asset_id)
        return std::unexpected(std::string("The encrypted task attachment manifest is inconsistent."));
    Json body = Json::object();
    body["device_id"] = route.device_id;
    body["membership_generation"] = generation;
    body["key_epoch"] = epoch;
    body["manifest_ciphertext"] = asset.manifest_frame;
    body["manifest_ciphertext_sha256"] = manifest_digest;
    body["chunk_count"] = asset.chunk_frames.size();
    body["idempotency_key"] = task_board_sync::task_sync_v2_idempotency_key(asset_id, route.finalize_label);
    return route.send_finalize(route.asset_path + "/finalize", body, asset.chunk_frames.size());
}

}  // namespace ravel::task_collaboration
