// What key distribution and member removal read and write of the local
// shared boards: the binding of a share, its verified reconstruction state,
// the projection replaced with a new reconstruction, and the retirement of
// outbox operations of an older epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "task_collaboration/cloud_requests.h"

namespace ravel {
class Database;
struct ProjectTask;
}  // namespace ravel

namespace ravel::task_collaboration {

/// One stored shared-board binding of this desktop.
struct SharedTaskBoard {
    std::string shared_project_id;
    std::string board_path;
    std::string board_title;
    std::string role;   ///< "owner" or "editor"
    std::string state;  ///< "key_pending", "active", "paused", "left", "revoked"
    std::string protocol_version;
    std::int64_t schema_version = 0;
    std::int64_t membership_generation = 0;
    std::int64_t key_epoch = 0;
    std::int64_t last_server_sequence = 0;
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

/// The local shared boards.
class SharedBoardStore {
public:
    virtual ~SharedBoardStore() = default;
    /// The binding of the share, none, or "Failed to list shared task boards: {}".
    virtual Outcome<std::optional<SharedTaskBoard>> local_board_for_share(std::string const& shared_project_id) = 0;
    /// The stored reconstruction state, none, or the storage error.
    virtual Outcome<std::optional<TaskSyncReconstructionState>> task_sync_reconstruction_state(
        std::string const& shared_project_id) = 0;
    /// Writes the binding, the board's tasks and its reconstruction state in
    /// one transaction.
    virtual Outcome<void> replace_shared_task_board_projection_with_reconstruction(
        SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
        TaskSyncReconstructionState const& state) = 0;
    /// Rejects ("epoch_rotated") the pending outbox operations of another
    /// generation or epoch; how many.
    virtual Outcome<std::int64_t> reject_superseded_task_sync_outbox_operations(std::string const& shared_project_id,
                                                                               std::int64_t membership_generation,
                                                                               std::int64_t key_epoch,
                                                                               std::int64_t now) = 0;
};

/// The store over the application's database.
class DatabaseSharedBoardStore final : public SharedBoardStore {
public:
    explicit DatabaseSharedBoardStore(Database& db) : db_(db) {}
    Outcome<std::optional<SharedTaskBoard>> local_board_for_share(std::string const& shared_project_id) override;
    Outcome<std::optional<TaskSyncReconstructionState>> task_sync_reconstruction_state(
        std::string const& shared_project_id) override;
    Outcome<void> replace_shared_task_board_projection_with_reconstruction(
        SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
        TaskSyncReconstructionState const& state) override;
    Outcome<std::int64_t> reject_superseded_task_sync_outbox_operations(std::string const& shared_project_id,
                                                                       std::int64_t membership_generation,
                                                                       std::int64_t key_epoch,
                                                                       std::int64_t now) override;

private:
    Database& db_;
};

/// The first rule of a stored binding that board breaks.
Outcome<void> validate_board(SharedTaskBoard const& board);

/// The current Unix time in whole seconds.
std::int64_t now_secs();

}  // namespace ravel::task_collaboration
