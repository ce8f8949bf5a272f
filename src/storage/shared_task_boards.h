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

namespace ravel {

class Database;
struct ProjectTask;

/// One stored shared-board binding of this desktop (every column).
struct SharedTaskBoard {
    std::string shared_project_id;
    std::string board_path;
    std::string board_title;
    std::string role;  ///< "owner" or "editor"
    std::string owner_display_name;
    std::string membership_id;
    std::string state;  ///< "key_pending", "active", "paused", "left", "revoked"
    std::int64_t membership_generation = 0;
    std::int64_t key_epoch = 0;
    std::int64_t last_server_sequence = 0;
    std::string protocol_version;
    std::int64_t schema_version = 0;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// The verified board a binding was last built from.
struct TaskSyncReconstructionState {
    std::string shared_project_id;
    std::string canonical_state;
    std::int64_t high_water = 0;
    std::int64_t membership_generation = 0;
    std::int64_t key_epoch = 0;
    std::int64_t updated_at = 0;
};

/// The front end's form of a binding: the fourteen camelCase keys in column order.
Json shared_task_board_json(SharedTaskBoard const& board);

/// The current (task-sync-v2, schema 2) bindings, most recently updated
/// first, ties by share id ascending; unvalidated.
Result<std::vector<SharedTaskBoard>> list_shared_task_boards(Database& db);
/// Inserts the binding or replaces every column of the row with its share id.
Result<void> upsert_shared_task_board(Database& db, SharedTaskBoard const& board);
/// One transaction: the tasks under the board path are replaced by tasks,
/// the binding is written and its reconstruction row is deleted.
Result<void> replace_shared_task_board_projection(Database& db, SharedTaskBoard const& board,
                                                  std::vector<ProjectTask> const& tasks);
/// The same, writing state as the board's reconstruction instead.
Result<void> replace_shared_task_board_projection_with_reconstruction(Database& db, SharedTaskBoard const& board,
                                                                      std::vector<ProjectTask> const& tasks,
                                                                      TaskSyncReconstructionState const& state);
/// One transaction: the owner row matching the board's share id, path and
/// owner role, with the share's outbox, inbox, cursor, reconstruction and
/// actor-sequence rows. A row that no longer matches changes nothing and
/// fails with "The local owner board binding changed before unsharing could finish."
Result<void> delete_owner_shared_task_board_binding(Database& db, SharedTaskBoard const& board);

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
