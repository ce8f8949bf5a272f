// The attachments of a board encrypted anew under the next epoch key and
// staged with the service before a member removal: chunks one by one, then
// the asset's manifest; then the task's shared assets are the new ones.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task_collaboration/board_sync.h"

namespace ravel::task_collaboration {

/// What every task of one rotation is staged with.
struct RotationStaging {
    crypto::Key32 const& next_epoch_key;  ///< K' of epoch E + 1
    SharedTaskBoard const& successor;     ///< at G + 1 and E + 1
    SharedTaskBoard const& current;       ///< at G and E
    std::string device_id;
    CloudRequestTarget target;
    std::string shared_project_id;
    std::string rekey_operation_id;
    std::uint64_t rekey_version = 0;
    std::uint64_t rekey_time = 0;
};

/// Stages one task's attachments under the next key and writes the new
/// descriptors into the task; a task with neither shared assets nor local
/// media is left as it is.
Outcome<void> stage_rotation_assets_for_task(RotationStaging const& rotation, BoardSynchronisation& sync,
                                             task_sync::TaskSyncV2StateTask& task, BoardTaskMedia const& media);

/// Prepares and stages the task's attachments; the descriptors sorted by asset id.
Outcome<std::vector<task_sync::TaskSyncV2AssetDescriptor>> prepare_and_stage_task_sync_v2_rotation_assets(
    RotationStaging const& rotation, BoardSynchronisation& sync, std::string const& task_id, TaskMedia const& media);

/// Stages one prepared asset: its chunks, then its manifest.
Outcome<void> stage_task_sync_v2_rotation_asset(RotationStaging const& rotation, PreparedTaskSyncV2Asset const& asset);

/// The user's sentence for a failed staging request.
std::string rotation_asset_staging_error(std::string const& request_error);

/// Writes rekeyed descriptors into a board-state task.
Outcome<void> set_task_sync_v2_rekeyed_assets(task_sync::TaskSyncV2StateTask& task,
                                              std::vector<task_sync::TaskSyncV2AssetDescriptor> descriptors,
                                              std::uint64_t key_epoch, std::string const& device_id,
                                              std::string const& operation_id, std::uint64_t rekey_version,
                                              std::uint64_t rekey_time);

}  // namespace ravel::task_collaboration
