// The project task rows a board removes and reorders (table project_tasks):
// one task deleted, or a project's tasks given the positions of a list in one
// transaction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ravel {

class Database;

/// Deletes the task; an unknown id succeeds.
Result<void> delete_project_task(Database& db, std::string_view id);

/// Gives each listed task of the project its 0-based list position, all or
/// none; ids of other projects and unknown ids change nothing.
Result<void> reorder_project_tasks(Database& db, std::string_view project_path, std::vector<std::string> const& ids);

}  // namespace ravel
