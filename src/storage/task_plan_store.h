// The task plans of a project (table task_plans): one active plan per
// project holding an opaque JSON text, archived or deleted by id. Free
// functions over Database; each takes the connection for its own statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ravel {

class Database;

/// The plan JSON of the project's newest active plan.
Result<std::optional<std::string>> get_task_plan(Database& db, std::string_view project_path);
/// The id of the project's newest active plan.
Result<std::optional<std::string>> get_active_plan_id(Database& db, std::string_view project_path);
/// A new active plan; an id that exists fails.
Result<void> insert_task_plan(Database& db, std::string_view id, std::string_view project_path,
                              std::string_view plan_json);
/// Replaces the JSON of every active plan of the project.
Result<void> update_task_plan(Database& db, std::string_view project_path, std::string_view plan_json);
/// Marks the plan archived; an unknown id changes nothing.
Result<void> archive_task_plan(Database& db, std::string_view id);
/// Removes the plan; an unknown id changes nothing.
Result<void> delete_task_plan_by_id(Database& db, std::string_view id);

/// Which step of save_active_task_plan failed.
enum class TaskPlanSaveStep { Lookup, Update, Insert };
/// A failed save: the step and the store's error.
struct TaskPlanSaveError {
    TaskPlanSaveStep step;
    AppError error;
};
/// Replaces the project's active plan, or creates one with new_id when it has
/// none: the lookup and the write run in one immediate transaction, so two
/// first saves never make two active plans.
std::expected<void, TaskPlanSaveError> save_active_task_plan(Database& db, std::string_view project_path,
                                                             std::string_view plan_json, std::string_view new_id);

}  // namespace ravel
