// Sharing a local task board in one step: the owner's device makes the
// share id, the root and first epoch keys, stages every task's encrypted
// files and images, seals and signs the first snapshot and posts it all to
// POST /v1/task-shares/v2; only a receipt that matches what was sent makes
// the board an active shared board here (binding, tasks and reconstruction
// in one transaction). A board already shared and active publishes its
// files and images instead.
#pragma once

#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "task_board_sync/asset_preparation.h"
#include "task_collaboration/board_store.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::cloud {
struct CloudAccount;
}

namespace ravel::task_collaboration {

struct TaskCollaborationServices;
struct TaskSyncV2DirectCreateResponseWire;
class BoardSynchronisation;
class TaskSyncIdentityStore;

/// The board's title from its path: the last non-blank path piece, trimmed,
/// at most 200 characters; "Shared board" when there is none.
std::string shared_board_title_from_path(std::string_view board_path);

/// The user's sentence for a failed staging request of a new share.
std::string direct_create_asset_staging_error(std::string request_error);

/// Stages one prepared asset of a new share: its chunks, then its manifest.
Outcome<void> stage_task_sync_v2_direct_create_asset(CloudRequestTarget const& target, SharedTaskBoard const& board,
                                                     std::string const& device_id,
                                                     task_board_sync::PreparedTaskSyncV2Asset const& asset);

/// Prepares and stages one task's files and images; the descriptors sorted by asset id.
Outcome<std::vector<task_sync::TaskSyncV2AssetDescriptor>> prepare_and_stage_task_sync_v2_direct_create_assets(
    CloudRequestTarget const& target, SharedTaskBoard const& board, std::string const& device_id,
    crypto::Key32 const& epoch_key, std::string const& task_id, std::string const& images,
    std::string const& attachments);

/// Accepts a creation receipt only when it names what was sent.
Outcome<void> validate_task_sync_v2_direct_create_response(TaskSyncV2DirectCreateResponseWire const& receipt,
                                                           SharedTaskBoard const& board, std::string const& device_id);

/// What a direct creation works with.
struct DirectCreation {
    SharedBoardStore& boards;
    TaskSyncIdentityStore& identities;
    CloudRequestTarget target;
    std::string account_id;
    std::string owner_display_name;
    std::string device_id;
};

/// Creates the share of board_path with its tasks; the stored binding.
Outcome<SharedTaskBoard> create_ravelthorn_cloud_task_share_v2_direct(DirectCreation const& creation,
                                                                      std::string const& board_path,
                                                                      std::vector<ProjectTask> const& tasks);

/// Saves every task of an owner's active board through synchronisation and
/// brings the board up to date; the binding as stored afterwards.
Outcome<SharedTaskBoard> publish_local_task_sync_v2_media(SharedBoardStore& boards, BoardSynchronisation& sync,
                                                          std::string const& shared_project_id);

/// The command body.
Outcome<SharedTaskBoard> create_ravelthorn_cloud_task_share(TaskCollaborationServices& services,
                                                            std::string const& board_path);

}  // namespace ravel::task_collaboration
