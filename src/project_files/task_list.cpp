/*
 * Edits to a task are first checked and stamped here, then offered to the shared-board save, and
 * they reach the local store only when that step reports the task as not managed. save_task and
 * set_task_status share this path, along with the status alias and the completion rule, so both
 * must normalise the status before applying the rule. The atomic completion has no shared path and
 * therefore checks the project before it writes. Callers pass in the current time, and failures
 * come back as text with a prefix naming the failed step.
 */
#include "project_files/task_list.h"

#include <algorithm>
#include <array>

#include "app_state/app_state.h"
#include "core/text.h"
#include "storage/database.h"
#include "storage/shared_task_boards.h"
#include "task_sync/shared_task_save.h"

namespace ravel::project_files {

namespace {

constexpr std::array<std::string_view, 6> kTaskStatuses = {"backlog", "todo", "in_progress", "review", "done", "open"};

// The status as stored for a task: "open" is the old name of "backlog".
std::string stored_status(std::string const& status) { return status == "open" ? "backlog" : status; }

// Only "done" keeps a completion; it gets one when it has none yet.
void apply_completion_rule(ProjectTask& task, std::int64_t now) {
    // Reopening a task drops both the time and the session of its completion, so neither can
    // outlive the "done" status.
    if (task.status != "done") {
        task.completed_at.reset();
        task.completed_session_id.clear();
    } else if (!task.completed_at) {
        // A time already present is kept: a task completed at 100 and saved again at 500 stays
        // completed at 100.
        task.completed_at = now;
    }
}

}  // namespace

// The match is exact and case-sensitive, so "Done" is rejected.
bool is_task_status(std::string_view status) {
    return std::find(kTaskStatuses.begin(), kTaskStatuses.end(), status) != kTaskStatuses.end();
}

std::expected<void, std::string> validate_task(ProjectTask const& task) {
    if (trim(task.id).empty()) return std::unexpected(std::string("Task id must not be empty"));
    if (trim(task.title).empty()) return std::unexpected(std::string("Task title must not be empty"));
    if (trim(task.project_path).empty()) return std::unexpected(std::string("Task project path must not be empty"));
    return {};
}

std::expected<std::vector<ProjectTask>, std::string> list_tasks(Database& db,
                                                                std::optional<std::string> const& project_path) {
    // An absent path selects every project, while an empty string is still passed on as a path to
    // filter by.
    auto tasks = project_path ? ravel::list_project_tasks(db, *project_path) : ravel::list_all_project_tasks(db);
    if (!tasks) return std::unexpected("Failed to list project tasks: " + tasks.error().message());
    return std::move(*tasks);
}

std::expected<ProjectTask, std::string> save_task(AppState& state, ProjectTask task, std::int64_t now,
                                                  task_sync::SharedTaskSaveStep const& shared_save) {
    if (auto valid = validate_task(task); !valid) return std::unexpected(std::move(valid.error()));
    task.status = stored_status(task.status);
    // A zero created_at marks a new task. With now = 500, a task created at 100 gets updated_at
    // 500; a new one gets created_at 500 and keeps a non-zero updated_at it came with.
    if (task.created_at != 0) {
        task.updated_at = now;
    } else {
        task.created_at = now;
        if (task.updated_at == 0) task.updated_at = now;
    }
    apply_completion_rule(task, now);

    // The result has three outcomes: an error ends the save, a task means the shared path took the
    // edit, and an empty value leaves the local write to do. Writing locally after an error would
    // let the local row differ from the board.
    auto shared = task_sync::save_shared_project_task_if_managed(state, task, now, shared_save);
    if (!shared) return std::unexpected(std::move(shared.error()));
    if (*shared) return std::move(**shared);
    if (auto stored = ravel::upsert_project_task(*state.db, task); !stored)
        return std::unexpected("Failed to save project task: " + stored.error().message());
    return task;
}

std::expected<void, std::string> set_task_status(AppState& state, std::string const& id, std::string const& status,
                                                 std::int64_t now, task_sync::SharedTaskSaveStep const& shared_save) {
    if (!is_task_status(status)) return std::unexpected("Invalid task status: " + status);
    // The whole task is loaded because the shared save takes a full task, not just an id and a
    // status.
    auto loaded = ravel::get_project_task(*state.db, id);
    if (!loaded) return std::unexpected("Failed to load project task: " + loaded.error().message());
    // When no task has this id, the shared step is skipped and control falls through to the local
    // update.
    if (*loaded) {
        ProjectTask edited = **loaded;
        edited.status = stored_status(status);
        edited.updated_at = now;
        apply_completion_rule(edited, now);
        // For a task that is not managed, the edited copy is discarded here and the update below
        // works from the id and status alone.
        auto shared = task_sync::save_shared_project_task_if_managed(state, edited, now, shared_save);
        if (!shared) return std::unexpected(std::move(shared.error()));
        if (*shared) return {};
    }
    // The local row keeps the status as sent ("open" stays "open").
    if (auto updated = ravel::set_project_task_status(*state.db, id, status, now); !updated)
        return std::unexpected("Failed to update task status: " + updated.error().message());
    return {};
}

std::expected<void, std::string> complete_project_tasks_atomic_impl(Database& db, std::string const& project_path,
                                                                    std::vector<ProjectTaskCompletion> const& completions,
                                                                    std::int64_t now) {
    auto managed = is_task_board_sync_managed(db, project_path);
    // A failed read of the sync state also refuses the completion, since the project could be a
    // shared one.
    if (!managed) return std::unexpected("Failed to read shared-board synchronization state: " + managed.error().message());
    if (*managed)
        return std::unexpected(std::string(
            "Scheduled jobs cannot complete tasks on a shared task board. Complete tasks from the Task Board so the "
            "signed encrypted change is synchronized to every collaborator."));
    if (auto completed = ravel::complete_project_tasks_atomic(db, project_path, completions, now); !completed)
        return std::unexpected("Failed to complete project tasks atomically: " + completed.error().message());
    return {};
}

}  // namespace ravel::project_files
