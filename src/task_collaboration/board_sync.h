// What member removal and share creation use of shared-board
// synchronisation: bringing a board up to date, the board's local task media,
// a task's save, the board state of a stored reconstruction, the project tasks
// of a board state, and the preparation of a task's encrypted attachments.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "task_board_sync/asset_preparation.h"
#include "task_collaboration/board_store.h"
#include "task_sync/records.h"

namespace ravel::task_collaboration {

/// The local images and file attachments of one task (paths).
struct TaskMedia {
    std::vector<std::string> images;
    std::vector<std::string> files;
};

/// The local media of a board's tasks, by task id.
using BoardTaskMedia = std::map<std::string, TaskMedia>;

using task_board_sync::PreparedTaskSyncV2Asset;

/// Shared-board synchronisation as member removal and share creation see it.
class BoardSynchronisation {
public:
    virtual ~BoardSynchronisation() = default;
    virtual Outcome<void> synchronize_ravelthorn_cloud_task_share_until_quiescent(
        std::string const& shared_project_id) = 0;
    virtual Outcome<BoardTaskMedia> v2_task_media_for_board(std::string const& board_path) = 0;
    /// Saves a task of a managed board (its new media uploaded, its
    /// operation queued); nothing for a board that is not managed.
    virtual Outcome<void> save_shared_project_task_v2_if_managed(ProjectTask const& task, std::int64_t now) = 0;
    virtual Outcome<task_sync::TaskSyncV2BoardState> decode_local_reconstruction_state_v2(
        TaskSyncReconstructionState const& state, std::string const& device_id) = 0;
    virtual Outcome<std::vector<ProjectTask>> project_tasks_from_reconstructed_state_v2(
        task_sync::TaskSyncV2BoardState const& board, std::string const& board_path, BoardTaskMedia const& media) = 0;
    /// At most 256 per task.
    virtual Outcome<std::vector<PreparedTaskSyncV2Asset>> prepare_task_sync_v2_assets(
        crypto::Key32 const& epoch_key, SharedTaskBoard const& binding, std::string const& task_id,
        TaskMedia const& media) = 0;
};

}  // namespace ravel::task_collaboration
