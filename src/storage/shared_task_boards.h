// The shared task board bindings (table shared_task_boards) as the task
// commands ask about them: whether a board is managed by synchronisation, and
// the binding of one board path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json_fwd.h"
#include "storage/task_sync_store.h"

namespace ravel {

class Database;
struct ProjectTask;

/// The front end's form of a binding: the fourteen camelCase keys in column order.
Json shared_task_board_json(SharedTaskBoard const& board);

/// The columns of one binding the task commands look at.
struct SharedTaskBoardBinding {
    std::string shared_project_id;
    std::string board_path;
    std::string role;   ///< "owner" or "editor"
    std::string state;  ///< "key_pending", "active", "paused", "left", "revoked"
    std::string protocol_version;
    std::int64_t schema_version = 0;
};

/// True when board_path is bound to a current (task-sync-v2, schema 2)
/// binding in the state "key_pending", "active" or "paused". A blank path
/// answers false without touching the database.
Result<bool> is_task_board_sync_managed(Database& db, std::string_view board_path);

/// The binding whose board path is exactly board_path and that still binds
/// it (any state but "left" and "revoked"), whatever its protocol.
Result<std::optional<SharedTaskBoardBinding>> bound_shared_task_board(Database& db, std::string_view board_path);

}  // namespace ravel
