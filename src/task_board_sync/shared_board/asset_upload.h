// Uploading a task's encrypted attachments for a save: every chunk, then the
// finalize request, each receipt checked before the next request.
#pragma once

#include <string>
#include <vector>

#include "task_board_sync/asset_preparation.h"
#include "task_board_sync/local_mutation.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::task_board_sync {

/// Sends the asset's chunks in order and finalizes it.
Outcome<void> upload_task_sync_v2_asset(task_collaboration::CloudRequestTarget const& target,
                                        SharedTaskMutationContextV2 const& context,
                                        PreparedTaskSyncV2Asset const& asset);

/// Seals every image and file of the task afresh, uploads them in order and
/// answers the new descriptors, ascending by asset id.
Outcome<std::vector<task_sync::TaskSyncV2AssetDescriptor>> prepare_and_upload_task_sync_v2_assets(
    task_collaboration::CloudRequestTarget const& target, SharedTaskMutationContextV2 const& context,
    ProjectTask const& task);

}  // namespace ravel::task_board_sync
