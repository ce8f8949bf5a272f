// The spec writer's saved board states (table task_plans): a project's
// active plan, and plans inserted, updated, archived and deleted. The plan
// JSON is kept verbatim; times are the database's datetime('now').
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ravel {

class Database;

/// The JSON of the project's latest active plan, if any.
Result<std::optional<std::string>> get_task_plan(Database& db, std::string_view project_path);
/// The id of the project's latest active plan, if any.
Result<std::optional<std::string>> get_active_plan_id(Database& db, std::string_view project_path);
/// Adds an active plan; an existing id fails.
Result<void> insert_task_plan(Database& db, std::string_view id, std::string_view project_path,
                              std::string_view plan_json);
/// Replaces the JSON of every active plan of the project.
Result<void> update_task_plan(Database& db, std::string_view project_path, std::string_view plan_json);
/// Marks the plan archived.
Result<void> archive_task_plan(Database& db, std::string_view id);
/// Removes the plan, whatever its status.
Result<void> delete_task_plan_by_id(Database& db, std::string_view id);

}  // namespace ravel
