#include "task_board_sync/shared_board/asset_upload.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "json/json.h"
#include "json/record.h"
#include "storage/project_task_store.h"
#include "task_sync/codec.h"

namespace ravel::task_board_sync {

struct TaskSyncV2AssetChunkUploadedWire {
    bool accepted = false;
    bool idempotent = false;
};

struct TaskSyncV2AssetFinalizedWire {
    std::string asset_id;
    std::string state;
    std::uint64_t chunk_count = 0;
    bool idempotent = false;
};

}  // namespace ravel::task_board_sync

namespace ravel::json {
template <>
struct RecordSpec<ravel::task_board_sync::TaskSyncV2AssetChunkUploadedWire> {
    using S = ravel::task_board_sync::TaskSyncV2AssetChunkUploadedWire;
    static constexpr std::string_view name = "TaskSyncV2AssetChunkUploadedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {required<&S::accepted>("accepted"), required<&S::idempotent>("idempotent")};
};
template <>
struct RecordSpec<ravel::task_board_sync::TaskSyncV2AssetFinalizedWire> {
    using S = ravel::task_board_sync::TaskSyncV2AssetFinalizedWire;
    static constexpr std::string_view name = "TaskSyncV2AssetFinalizedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {
        required<&S::asset_id>("asset_id"),
        required<&S::state>("state"),
        required<&S::chunk_count>("chunk_count"),
        required<&S::idempotent>("idempotent"),
    };
};
}  // namespace ravel::json

namespace ravel::task_board_sync {

Outcome<void> upload_task_sync_v2_asset(task_collaboration::CloudRequestTarget const& target,
                                        SharedTaskMutationContextV2 const& context,
                                        PreparedTaskSyncV2Asset const& asset) {
    auto const& board = context.board;
    if (board.membership_generation < 0)
        return std::unexpected(std::string("The local shared-board generation is invalid."));
    if (board.key_epoch < 0) return std::unexpected(std::string("The local shared-board key epoch is invalid."));
    auto const generation = static_cast<std::uint64_t>(board.membership_generation);
    auto const epoch = static_cast<std::uint64_t>(board.key_epoch);
    auto const& asset_id = asset.descriptor.asset_id;
    auto const asset_path = fmt::format("/v1/task-shares/{}/v2/assets/{}", board.shared_project_id, asset_id);

    for (std::size_t ordinal = 0; ordinal < asset.chunk_frames.size(); ++ordinal) {
        auto const& frame = asset.chunk_frames[ordinal];
        Json body = Json::object();
        body["device_id"] = context.device_id;
        body["membership_generation"] = generation;
        body["key_epoch"] = epoch;
        body["ciphertext"] = frame;
        body["ciphertext_sha256"] = task_sync::sha256_text(frame);
        body["idempotency_key"] = task_sync_v2_idempotency_key(asset_id, "chunk", ordinal);
        TaskSyncV2AssetChunkUploadedWire receipt;
        TRY_VOID(task_collaboration::cloud_post(target, fmt::format("{}/chunks/{}", asset_path, ordinal), body,
                                                task_collaboration::answer_into(receipt)));
        if (!receipt.accepted)
            return std::unexpected(std::string("Ravelthorn Cloud did not accept an encrypted task attachment chunk."));
    }

    auto const manifest_digest = task_sync::sha256_text(asset.manifest_frame);
    if (manifest_digest != asset_id)
        return std::unexpected(std::string("The encrypted task attachment manifest is inconsistent."));
    Json body = Json::object();
    body["device_id"] = context.device_id;
    body["membership_generation"] = generation;
    body["key_epoch"] = epoch;
    body["manifest_ciphertext"] = asset.manifest_frame;
    body["manifest_ciphertext_sha256"] = manifest_digest;
    body["chunk_count"] = asset.chunk_frames.size();
    body["idempotency_key"] = task_sync_v2_idempotency_key(asset_id, "finalize");
    TaskSyncV2AssetFinalizedWire receipt;
    TRY_VOID(task_collaboration::cloud_post(target, asset_path + "/finalize", body, task_collaboration::answer_into(receipt)));
    if (receipt.asset_id != asset_id || receipt.state != "finalized" || receipt.chunk_count != asset.chunk_frames.size())
        return std::unexpected(std::string("Ravelthorn Cloud returned an invalid encrypted attachment receipt."));
    return {};
}

Outcome<std::vector<task_sync::TaskSyncV2AssetDescriptor>> prepare_and_upload_task_sync_v2_assets(
    task_collaboration::CloudRequestTarget const& target, SharedTaskMutationContextV2 const& context,
    ProjectTask const& task) {
    auto prepared = TRY(prepare_task_sync_v2_assets(context.epoch_key, context.board, task.id, task.images,
                                                    task.attachments));
    std::vector<task_sync::TaskSyncV2AssetDescriptor> descriptors;
    for (auto const& asset : prepared) {
        TRY_VOID(upload_task_sync_v2_asset(target, context, asset));
        descriptors.push_back(asset.descriptor);
    }
    std::sort(descriptors.begin(), descriptors.end(), [](auto const& a, auto const& b) { return a.asset_id < b.asset_id; });
    return descriptors;
}

}  // namespace ravel::task_board_sync
