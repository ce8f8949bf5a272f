// What the share, key and member operations read and write of the local
// shared boards: the bindings (listed, looked up by share or path, written),
// the board's tasks, its verified reconstruction state, the projection
// replaced in one transaction, the owner's binding released, and the
// retirement of outbox operations of an older epoch. Texts of failures are
// the ones the commands show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/shared_task_boards.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel {
class Database;
struct ProjectTask;
}  // namespace ravel

namespace ravel::task_collaboration {

using ravel::SharedTaskBoard;
using ravel::TaskSyncReconstructionState;

/// The local shared boards.
class SharedBoardStore {
public:
    virtual ~SharedBoardStore() = default;
    /// Every current binding, most recently updated first; the storage text on failure.
    virtual Outcome<std::vector<SharedTaskBoard>> list_shared_task_boards() = 0;
    /// The binding of the share, none, or "Failed to list shared task boards: {}".
    virtual Outcome<std::optional<SharedTaskBoard>> local_board_for_share(std::string const& shared_project_id);
    /// The stored reconstruction state, none, or the storage error.
    virtual Outcome<std::optional<TaskSyncReconstructionState>> task_sync_reconstruction_state(
        std::string const& shared_project_id) = 0;
    /// Writes the binding alone; the storage text on failure.
    virtual Outcome<void> upsert_shared_task_board(SharedTaskBoard const& board) = 0;
    /// The board's tasks replaced by tasks, the binding written and its
    /// reconstruction deleted, in one transaction; the storage text on failure.
    virtual Outcome<void> replace_shared_task_board_projection(SharedTaskBoard const& board,
                                                               std::vector<ProjectTask> const& tasks) = 0;
    /// Writes the binding, the board's tasks and its reconstruction state in
    /// one transaction.
    virtual Outcome<void> replace_shared_task_board_projection_with_reconstruction(
        SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
        TaskSyncReconstructionState const& state) = 0;
    /// Removes the owner's row and the share's journal in one transaction.
    virtual Outcome<void> delete_owner_shared_task_board_binding(SharedTaskBoard const& board) = 0;
    /// The project's tasks in board order; the storage text on failure.
    virtual Outcome<std::vector<ProjectTask>> list_project_tasks(std::string const& board_path) = 0;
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
    Outcome<std::vector<SharedTaskBoard>> list_shared_task_boards() override;
    Outcome<std::optional<TaskSyncReconstructionState>> task_sync_reconstruction_state(
        std::string const& shared_project_id) override;
    Outcome<void> upsert_shared_task_board(SharedTaskBoard const& board) override;
    Outcome<void> replace_shared_task_board_projection(SharedTaskBoard const& board,
                                                       std::vector<ProjectTask> const& tasks) override;
    Outcome<void> replace_shared_task_board_projection_with_reconstruction(
        SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
        TaskSyncReconstructionState const& state) override;
    Outcome<void> delete_owner_shared_task_board_binding(SharedTaskBoard const& board) override;
    Outcome<std::vector<ProjectTask>> list_project_tasks(std::string const& board_path) override;
    Outcome<std::int64_t> reject_superseded_task_sync_outbox_operations(std::string const& shared_project_id,
                                                                       std::int64_t membership_generation,
                                                                       std::int64_t key_epoch,
                                                                       std::int64_t now) override;

private:
    Database& db_;
};

/// The first rule of a stored binding that board breaks.
Outcome<void> validate_board(SharedTaskBoard const& board);

/// The editor's synthetic board path of a share: "shared-board:{lower-case id}".
std::string synthetic_board_path(std::string_view canonical_share_id);

/// The binding of exactly that board path when it is valid and active;
/// none when no binding has the path.
Outcome<std::optional<SharedTaskBoard>> active_shared_board_for_path(SharedBoardStore& boards,
                                                                     std::string const& board_path);

/// The title trimmed of white space, 1 to 200 characters; else
/// "Shared board title is invalid.".
Outcome<std::string> validated_shared_board_title(std::string_view title);

/// The binding of a share this device owns: the share id must be a canonical
/// UUID, the binding stored here ("This shared-board binding is not stored
/// locally.") and its role "owner" (else not_owner_text).
Outcome<SharedTaskBoard> owned_local_board(SharedBoardStore& boards, std::string const& shared_project_id,
                                           std::string_view not_owner_text);

/// What title reconciliation reads of one membership of the account.
struct MembershipTitle {
    std::string shared_project_id;
    std::string board_title;
    std::string role;
};

/// Brings the titles of this device's editor bindings up to date from the
/// account's editor memberships with a title (later ones win); each changed
/// binding is validated and written on its own.
Outcome<void> reconcile_editor_board_titles(SharedBoardStore& boards, std::vector<MembershipTitle> const& memberships);

/// The current Unix time in whole seconds.
std::int64_t now_secs();

}  // namespace ravel::task_collaboration
