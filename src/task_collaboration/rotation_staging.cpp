/*
 * Re-encrypts a board's attachments under the next epoch key and stages them with the service, one
 * task at a time, before a collaborator is removed. Control starts at the last function: it looks
 * up the task's local media, has each asset prepared and uploaded, and then writes the new
 * descriptors into the task. The task changes only after all prepared assets were accepted, so a
 * failure on the way leaves its state as it was. Uploads are sent with the board's current
 * generation and epoch, while the descriptors must carry the successor's epoch.
 */
#include "task_collaboration/rotation_staging.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "task_collaboration/encrypted_asset_upload.h"
#include "task_collaboration/wire.h"
#include "task_sync/assets.h"
#include "task_sync/codec.h"

namespace ravel::task_collaboration {

namespace {

constexpr char kInvalidReceipt[] =
    "Ravelthorn Cloud returned an invalid encrypted member-removal staging receipt. No collaborator was removed.";

bool blank(std::string const& text) { return trim(text).empty(); }

}  // namespace

// The request error arrives as plain text, so a 404 is recognised by the words "HTTP 404"; if the
// request layer changed that wording, the general message would appear instead. Both messages
// promise that nobody was removed, which holds only while staging runs before the removal request.
std::string rotation_asset_staging_error(std::string const& request_error) {
    if (request_error.find("HTTP 404") != std::string::npos)
        return "Ravelthorn Cloud is not ready to rotate encrypted shared-board files. Refresh the board, then retry. "
               "No collaborator was removed.";
    return "Ravelthorn could not re-encrypt every shared task file and image for the updated member list. No "
           "collaborator was removed. " +
           request_error;
}

Outcome<void> stage_task_sync_v2_rotation_asset(RotationStaging const& rotation, PreparedTaskSyncV2Asset const& asset) {
    EncryptedAssetRoute route;
    route.asset_path = fmt::format("/v1/task-shares/{}/v2/rotation-staging/assets/{}", rotation.shared_project_id,
                                   asset.descriptor.asset_id);
    route.device_id = rotation.device_id;
    // These two values come from the current board, not from the successor, although the asset is
    // already encrypted for the next epoch.
    route.membership_generation = rotation.current.membership_generation;
    route.key_epoch = rotation.current.key_epoch;
    route.chunk_label = "rotation-stage-chunk";
    route.finalize_label = "rotation-stage-finalize";
    // The callbacks capture by reference and use rotation and asset during the upload, so both
    // must stay alive until send_encrypted_asset returns.
    route.send_chunk = [&](std::string const& path, Json const& body) -> Outcome<void> {
        TaskSyncV2RotationStageChunkUploadedWire receipt;
        if (auto done = cloud_post(rotation.target, path, body, answer_into(receipt)); !done)
            return std::unexpected(rotation_asset_staging_error(done.error()));
        // A request that succeeded is not enough: the receipt must also accept the chunk and name
        // an expiry. The expiry is only tested for being present, not read as a time.
        if (!receipt.accepted || blank(receipt.expires_at)) return std::unexpected(std::string(kInvalidReceipt));
        return {};
    };
    route.send_finalize = [&](std::string const& path, Json const& body, std::size_t chunk_count) -> Outcome<void> {
        TaskSyncV2RotationStageFinalizedWire receipt;
        if (auto done = cloud_post(rotation.target, path, body, answer_into(receipt)); !done)
            return std::unexpected(rotation_asset_staging_error(done.error()));
        // The receipt must match what was sent: the same asset id, the state "staged" and the same
        // number of chunks. If five chunks went out and the receipt counts four, staging fails.
        if (receipt.asset_id != asset.descriptor.asset_id || receipt.state != "staged" ||
            receipt.chunk_count != chunk_count || blank(receipt.expires_at))
            return std::unexpected(std::string(kInvalidReceipt));
        return {};
    };
    return send_encrypted_asset(route, asset);
}

Outcome<std::vector<task_sync::TaskSyncV2AssetDescriptor>> prepare_and_stage_task_sync_v2_rotation_assets(
    RotationStaging const& rotation, BoardSynchronisation& sync, std::string const& task_id, TaskMedia const& media) {
    // Preparation uses the next epoch's key and the successor board, so the resulting descriptors
    // belong to the new epoch.
    auto prepared = sync.prepare_task_sync_v2_assets(rotation.next_epoch_key, rotation.successor, task_id, media);
    if (!prepared) return std::unexpected(prepared.error());
    // The limit is tested before the first upload: 256 assets pass, and with 257 the task fails
    // without having staged one.
    if (prepared->size() > 256)
        return std::unexpected(std::string("A shared task can contain at most 256 encrypted files and images."));
    std::vector<task_sync::TaskSyncV2AssetDescriptor> descriptors;
    // Assets go up one after another and the first failure ends the loop. Those staged earlier are
    // not withdrawn here, but their descriptors are not returned either, so the task does not
    // refer to them.
    for (auto const& asset : *prepared) {
        if (auto staged = stage_task_sync_v2_rotation_asset(rotation, asset); !staged)
            return std::unexpected(staged.error());
        descriptors.push_back(asset.descriptor);
    }
    std::stable_sort(descriptors.begin(), descriptors.end(),
                     [](auto const& a, auto const& b) { return a.asset_id < b.asset_id; });
    return descriptors;
}

Outcome<void> set_task_sync_v2_rekeyed_assets(task_sync::TaskSyncV2StateTask& task,
                                              std::vector<task_sync::TaskSyncV2AssetDescriptor> descriptors,
                                              std::uint64_t key_epoch, std::string const& device_id,
                                              std::string const& operation_id, std::uint64_t rekey_version,
                                              std::uint64_t rekey_time) {
    // All checks come before the first write to the task, so a refusal leaves it unchanged.
    for (auto const* id : {&device_id, &operation_id})
        if (auto valid = task_sync::validate_canonical_uuid(*id); !valid) return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(rekey_version, "rekey version"); !valid)
        return std::unexpected(valid.error());
    if (auto valid = task_sync::validate_positive_uint53(rekey_time, "rekey time"); !valid)
        return std::unexpected(valid.error());
    // A single descriptor of another epoch refuses the whole set; otherwise the task would list an
    // asset that does not belong to the key epoch it is moved to.
    for (auto const& d : descriptors)
        if (d.key_epoch != key_epoch)
            return std::unexpected(std::string("An encrypted rekeyed asset belongs to the wrong shared-board key epoch."));
    // Sorting before the references are collected gives the checked list and the stored
    // descriptors the same order, whatever order the caller passed.
    std::stable_sort(descriptors.begin(), descriptors.end(),
                     [](auto const& a, auto const& b) { return a.asset_id < b.asset_id; });
    std::vector<std::string> refs;
    for (auto const& d : descriptors) refs.push_back(d.asset_id);
    if (auto valid = task_sync::validate_asset_refs(refs); !valid) return std::unexpected(valid.error());
    task.task.shared_assets = std::move(descriptors);
    // The larger value wins so that the time does not run backwards: with 900 stored and a rekey
    // time of 800 it stays 900.
    task.task.updated_at = std::max(task.task.updated_at, rekey_time);
    // Both fields written above get the same version and writer. A field added to this rewrite
    // must be listed here too, or it would keep the version and writer of its previous value.
    for (std::string_view field : {"sharedAssets", "updatedAt"}) {
        task.task.field_versions[std::string(field)] = rekey_version;
        task.field_writers[std::string(field)] = task_sync::TaskSyncV2FieldWriter{device_id, operation_id};
    }
    return {};
}

Outcome<void> stage_rotation_assets_for_task(RotationStaging const& rotation, BoardSynchronisation& sync,
                                             task_sync::TaskSyncV2StateTask& task, BoardTaskMedia const& media) {
    bool const has_assets = !task.task.shared_assets.empty();
    auto found = media.find(task.task.id);
    // Missing local media is acceptable only for a task without attachments. Going on with
    // attachments would leave descriptors of the old epoch in the task.
    if (found == media.end()) {
        if (has_assets)
            return std::unexpected(
                std::string("A shared task file or image is not available on this Mac. No collaborator was removed."));
        return {};
    }
    auto descriptors = prepare_and_stage_task_sync_v2_rotation_assets(rotation, sync, task.task.id, found->second);
    if (!descriptors) return std::unexpected(descriptors.error());
    // Media that yields no assets is treated like missing media: an error if the task lists
    // attachments, otherwise a success that leaves its versions and update time alone.
    if (descriptors->empty()) {
        if (has_assets)
            return std::unexpected(std::string(
                "A shared task file or image cannot be re-encrypted from this Mac. No collaborator was removed."));
        return {};
    }
    // The successor's epoch can be negative, while descriptors use an unsigned one. Without this
    // test the cast below would turn -1 into 18446744073709551615.
    if (rotation.successor.key_epoch < 0)
        return std::unexpected(std::string("The local shared-board key epoch is invalid."));
    return set_task_sync_v2_rekeyed_assets(task, std::move(*descriptors),
                                           static_cast<std::uint64_t>(rotation.successor.key_epoch), rotation.device_id,
                                           rotation.rekey_operation_id, rotation.rekey_version, rotation.rekey_time);
}

}  // namespace ravel::task_collaboration
