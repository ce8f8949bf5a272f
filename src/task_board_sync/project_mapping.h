// The mapping between local project tasks and shared board tasks: what a
// task must satisfy to be shared, the first board state of a new share, and
// the project tasks a reconstructed board shows.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "task_board_sync/sync_values.h"
#include "task_sync/records.h"

namespace ravel {
struct ProjectTask;
}

namespace ravel::task_board_sync {

/// The first failing sharing rule of the task (id, status, sizes, parent, times, percentage, owner).
Outcome<void> validate_shareable_project_task(ProjectTask const& task);

/// The prepared descriptors of each task, by task id.
using TaskAssetDescriptors = std::map<std::string, std::vector<task_sync::TaskSyncV2AssetDescriptor>>;

/// A new shared task: every shared field written and versioned, attributed
/// to the operation; generation 1.
Outcome<task_sync::TaskSyncV2StateTask> sync_v2_state_task_from_project_task(
    ProjectTask const& task, std::string const& position, std::vector<task_sync::TaskSyncV2AssetDescriptor> assets,
    std::string const& actor_device, std::string const& op_id, std::uint64_t field_version);

/// A copy of the shared task with the named fields taken from the project
/// task, each versioned and attributed to the operation; the rest untouched.
Outcome<task_sync::TaskSyncV2StateTask> updated_sync_v2_state_task(
    task_sync::TaskSyncV2StateTask const& existing, ProjectTask const& task, std::string const& position,
    std::vector<task_sync::TaskSyncV2AssetDescriptor> const& assets, std::vector<std::string> const& fields,
    std::string const& actor_device, std::string const& op_id, std::uint64_t field_version,
    std::uint64_t status_changed_at);

/// The first board state of a share: positions from the local order, one
/// operation id for every task, field version 1.
Outcome<task_sync::TaskSyncV2BoardState> initial_task_sync_v2_state_from_project_tasks(
    std::vector<ProjectTask> const& tasks, TaskAssetDescriptors const& assets, std::string const& device_id);

/// The local images and attachments texts of each task, by task id.
using LocalTaskMedia = std::map<std::string, std::pair<std::string, std::string>>;

/// The board's live tasks as project tasks of board_path, in board order.
Outcome<std::vector<ProjectTask>> project_tasks_from_reconstructed_state_v2(task_sync::TaskSyncV2BoardState const& board,
                                                                           std::string const& board_path,
                                                                           LocalTaskMedia const& media);

}  // namespace ravel::task_board_sync
