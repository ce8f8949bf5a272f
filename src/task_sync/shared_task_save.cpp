#include "task_sync/shared_task_save.h"

#include "app_state/app_state.h"
#include "storage/shared_task_boards.h"

namespace ravel::task_sync {

std::expected<std::optional<ProjectTask>, std::string> save_shared_project_task_if_managed(
    AppState& state, ProjectTask const& task, std::int64_t now, SharedTaskSaveStep const& save_v2) {
    auto board = bound_shared_task_board(*state.db, task.project_path);
    if (!board) return std::unexpected("Failed to read task-board sharing state: " + board.error().message());
    if (!*board) return std::optional<ProjectTask>();
    if ((*board)->state != "active")
        return std::unexpected(std::string(
            "This shared task board is not active. Complete its key setup or reconnect it before editing tasks."));
    if ((*board)->role != "owner" && (*board)->role != "editor")
        return std::unexpected(std::string("This shared task board does not grant edit permission."));
    if ((*board)->protocol_version != "task-sync-v2" || (*board)->schema_version != 2)
        return std::unexpected(std::string("This shared task board is not a current V2 board. Refresh its board list."));
    if (save_v2) return save_v2(task, now);
    auto saved = save_shared_project_task_v2_if_managed(state, **board, task, now);
    if (!saved) return std::unexpected(std::move(saved.error()));
    return std::optional<ProjectTask>(std::move(*saved));
}

std::expected<ProjectTask, std::string> save_shared_project_task_v2_if_managed(AppState&, SharedTaskBoardBinding const&,
                                                                              ProjectTask const&, std::int64_t) {
    // The device keys, outbox and signed operations of shared boards are not
    // part of this build: an edit of a shared board is refused rather than
    // written only here, where the next synchronisation would overwrite it.
    return std::unexpected(std::string(
        "Shared task board synchronization is not available in this version; the task was not changed."));
}

}  // namespace ravel::task_sync
