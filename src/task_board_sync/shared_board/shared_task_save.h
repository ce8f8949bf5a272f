// Saving a task of a shared board: the edit becomes one to four signed,
// sealed operations (or one create or restore), new media is encrypted and
// uploaded first, and the task is answered as the shared board now shows it.
// An edit becomes patch, workflow, assignment and assets operations in that
// order, a new task one create, a deleted one a restore; the owner must be
// this membership, nobody, or a member of the board's current roster.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "task_board_sync/sync_values.h"

namespace ravel {
struct ProjectTask;
}
namespace ravel::task_sync {
struct TaskSyncV2Projection;
}
namespace ravel::task_collaboration {
struct TaskCollaborationServices;
}

namespace ravel::task_board_sync {

/// None when the task's path has no managed shared board (the caller saves
/// it locally); the task as the shared board now shows it; or the refusal.
Outcome<std::optional<ProjectTask>> save_shared_project_task_v2_if_managed(
    task_collaboration::TaskCollaborationServices& services, ProjectTask const& task, std::int64_t now);

/// The changed patchable fields (then "updatedAt"), in byte order; empty when none changed.
std::vector<std::string> changed_v2_patch_fields(task_sync::TaskSyncV2Projection const& current, ProjectTask const& task);

/// Whether status, completion time, note or percentage differ.
Outcome<bool> workflow_changed_v2(task_sync::TaskSyncV2Projection const& current, ProjectTask const& task);

}  // namespace ravel::task_board_sync
