// Reordering a project's tasks and deleting a task: on a shared board as
// signed position and delete operations, on a plain board as row writes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task_board_sync/sync_values.h"

namespace ravel::task_collaboration {
struct TaskCollaborationServices;
}

namespace ravel::task_board_sync {

using task_collaboration::TaskCollaborationServices;

/// False when the path has no managed shared board; true when the reorder
/// was handled (also when nothing had to change).
Outcome<bool> reorder_shared_project_tasks_v2_if_managed(TaskCollaborationServices& services,
                                                         std::string const& project_path,
                                                         std::vector<std::string> const& ordered_ids, std::int64_t now);

/// False when the task is not on a managed shared board; true when handled.
Outcome<bool> delete_shared_project_task_v2_if_managed(TaskCollaborationServices& services, std::string const& task_id,
                                                       std::int64_t now);

/// The body of reorder_project_tasks.
Outcome<void> reorder_project_tasks(TaskCollaborationServices& services, std::string const& project_path,
                                    std::vector<std::string> const& ordered_ids);

/// The body of delete_project_task.
Outcome<void> delete_project_task(TaskCollaborationServices& services, std::string const& task_id);

}  // namespace ravel::task_board_sync
