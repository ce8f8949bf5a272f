/*
 * Prepares a task's media as encrypted assets and sends them to the service, returning the
 * descriptors that the shared task will refer to. Preparation comes first, then each asset goes up
 * through a shared sending routine that is given the route and two callbacks. The callbacks post a
 * chunk or a finalize request and check the receipt, so a reply that decodes but does not confirm
 * the upload counts as a failure.
 */
#include "task_board_sync/shared_board/asset_upload.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "json/json.h"
#include "json/record.h"
#include "storage/project_task_store.h"
#include "task_collaboration/encrypted_asset_upload.h"

namespace ravel::task_board_sync {

// Both flags start false, so a receipt that was never filled in does not count as accepted.
struct TaskSyncV2AssetChunkUploadedWire {
    bool accepted = false;
    bool idempotent = false;
};

// The id, state and chunk count are compared with what was sent; the idempotent flag is decoded
// but does not affect the result.
struct TaskSyncV2AssetFinalizedWire {
    std::string asset_id;
    std::string state;
    std::uint64_t chunk_count = 0;
    bool idempotent = false;
};

}  // namespace ravel::task_board_sync

namespace ravel::json {
// Specialisations must be declared in the template's namespace and before answer_into first needs
// them, which is why the file leaves its own namespace here, after the structs are complete.
template <>
struct RecordSpec<ravel::task_board_sync::TaskSyncV2AssetChunkUploadedWire> {
    using S = ravel::task_board_sync::TaskSyncV2AssetChunkUploadedWire;
    static constexpr std::string_view name = "TaskSyncV2AssetChunkUploadedWire";
    static constexpr bool allow_array = false;
    static constexpr bool deny_unknown = true;
    static constexpr FieldSpec fields[] = {required<&S::accepted>("accepted"), required<&S::idempotent>("idempotent")};
};
// The quoted names are the member names in the service's reply, so renaming a C++ field must leave
// them unchanged.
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

// Sends one prepared asset under the board's project, membership generation and key epoch. The
// callbacks capture the target, asset and other locals by reference, so the route must not be used
// after this call returns.
Outcome<void> upload_task_sync_v2_asset(task_collaboration::CloudRequestTarget const& target,
                                        SharedTaskMutationContextV2 const& context,
                                        PreparedTaskSyncV2Asset const& asset) {
    auto const& board = context.board;
    task_collaboration::EncryptedAssetRoute route;
    route.asset_path = fmt::format("/v1/task-shares/{}/v2/assets/{}", board.shared_project_id, asset.descriptor.asset_id);
    route.device_id = context.device_id;
    route.membership_generation = board.membership_generation;
    route.key_epoch = board.key_epoch;
    route.chunk_label = "chunk";
    route.finalize_label = "finalize";
    route.send_chunk = [&](std::string const& path, Json const& body) -> Outcome<void> {
        TaskSyncV2AssetChunkUploadedWire receipt;
        TRY_VOID(task_collaboration::cloud_post(target, path, body, task_collaboration::answer_into(receipt)));
        // A request that went through is not enough; the receipt itself must say the chunk was
        // accepted.
        if (!receipt.accepted)
            return std::unexpected(std::string("Ravelthorn Cloud did not accept an encrypted task attachment chunk."));
        return {};
    };
    route.send_finalize = [&](std::string const& path, Json const& body, std::size_t chunk_count) -> Outcome<void> {
        TaskSyncV2AssetFinalizedWire receipt;
        TRY_VOID(task_collaboration::cloud_post(target, path, body, task_collaboration::answer_into(receipt)));
        // Compares the receipt with this upload: if three chunks were sent and the service reports
        // two, the asset is treated as failed even though its state is finalized.
        if (receipt.asset_id != asset.descriptor.asset_id || receipt.state != "finalized" ||
            receipt.chunk_count != chunk_count)
            return std::unexpected(std::string("Ravelthorn Cloud returned an invalid encrypted attachment receipt."));
        return {};
    };
    return task_collaboration::send_encrypted_asset(route, asset);
}

// Returns descriptors for the whole set or an error, never a partial list.
Outcome<std::vector<task_sync::TaskSyncV2AssetDescriptor>> prepare_and_upload_task_sync_v2_assets(
    task_collaboration::CloudRequestTarget const& target, SharedTaskMutationContextV2 const& context,
    ProjectTask const& task) {
    // The whole set is prepared before anything is sent, so a preparation error causes no upload.
    auto prepared = TRY(prepare_task_sync_v2_assets(context.epoch_key, context.board, task.id, task.images,
                                                    task.attachments));
    std::vector<task_sync::TaskSyncV2AssetDescriptor> descriptors;
    for (auto const& asset : prepared) {
        // A descriptor is collected after its upload has succeeded, so a returned descriptor
        // refers to an asset the service has confirmed.
        TRY_VOID(upload_task_sync_v2_asset(target, context, asset));
        descriptors.push_back(asset.descriptor);
    }
    // Gives the asset id order that new shared tasks use. Updates store the list as they receive
    // it, so they depend on this sort.
    std::sort(descriptors.begin(), descriptors.end(), [](auto const& a, auto const& b) { return a.asset_id < b.asset_id; });
    return descriptors;
}

}  // namespace ravel::task_board_sync
