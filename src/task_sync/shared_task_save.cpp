/*
 * Looks up the shared board bound to a task's project path and hands the task to the caller's save
 * step only after state, role and version pass in that order, the first mismatch deciding the
 * refusal text.
 */
#include "task_sync/shared_task_save.h"

#include "app_state/app_state.h"
#include "storage/shared_task_boards.h"

namespace ravel::task_sync {

std::expected<std::optional<ProjectTask>, std::string> save_shared_project_task_if_managed(
    AppState& state, ProjectTask const& task, std::int64_t now, SharedTaskSaveStep const& save_v2) {
    auto board = bound_shared_task_board(*state.db, task.project_path);
    if (!board) return std::unexpected("Failed to read task-board sharing state: " + board.error().message());
    // The outer result holds a read failure and the inner optional a missing board, so an unshared
    // project gives success with no task.
    if (!*board) return std::optional<ProjectTask>();
    if ((*board)->state != "active")
        return std::unexpected(std::string(
            "This shared task board is not active. Complete its key setup or reconnect it before editing tasks."));
    if ((*board)->role != "owner" && (*board)->role != "editor")
        return std::unexpected(std::string("This shared task board does not grant edit permission."));
    if ((*board)->protocol_version != "task-sync-v2" || (*board)->schema_version != 2)
        return std::unexpected(std::string("This shared task board is not a current V2 board. Refresh its board list."));
    return save_v2(task, now);
}

}  // namespace ravel::task_sync
