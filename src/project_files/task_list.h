// The project task list behind the task commands: listing, validated saves,
// status changes and the atomic completion, with every edit of a shared
// board's task sent along the shared board's path instead of a local write.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "storage/project_task_store.h"
#include "task_sync/shared_task_save.h"

namespace ravel {
class AppState;
class Database;
}  // namespace ravel

namespace ravel::project_files {

/// The statuses a status change accepts; "open" stands for "backlog".
bool is_task_status(std::string_view status);

/// Id, title and project path must not be blank (checked in that order).
std::expected<void, std::string> validate_task(ProjectTask const& task);

/// One project's tasks, or every project's when project_path is absent.
std::expected<std::vector<ProjectTask>, std::string> list_tasks(Database& db,
                                                                std::optional<std::string> const& project_path);
/// Validates, stamps and stores one task; the task as stored.
/// A task of a shared board goes through shared_save instead.
std::expected<ProjectTask, std::string> save_task(AppState& state, ProjectTask task, std::int64_t now,
                                                  task_sync::SharedTaskSaveStep const& shared_save);
/// Changes one task's status; an unknown id changes nothing. A task of a
/// shared board goes through shared_save.
std::expected<void, std::string> set_task_status(AppState& state, std::string const& id, std::string const& status,
                                                 std::int64_t now, task_sync::SharedTaskSaveStep const& shared_save);
/// Completes several tasks of a project at once; refused on a shared board.
std::expected<void, std::string> complete_project_tasks_atomic_impl(Database& db, std::string const& project_path,
                                                                    std::vector<ProjectTaskCompletion> const& completions,
                                                                    std::int64_t now);

}  // namespace ravel::project_files
