// The local side of shared task boards: the bindings (shared_task_boards),
// the projection of a shared board onto its project_tasks rows, replaced
// with the binding, the reconstruction state and the journal in one
// transaction, and the task-sync journal itself (inbox, outbox, cursors,
// reconstruction state, actor sequences). Texts of operations are opaque.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "json/record.h"
#include "storage/project_task_store.h"

namespace ravel {

class Database;

/// The binding of a local board path to a shared project.
struct SharedTaskBoard {
    std::string shared_project_id;
    std::string board_path;
    std::string board_title;
    std::string role;  ///< "owner" or "editor"
    std::string owner_display_name;
    std::string membership_id;
    std::string state;  ///< "key_pending", "active", "paused", "left", "revoked"
    std::int64_t membership_generation = 1;
    std::int64_t key_epoch = 1;
    std::int64_t last_server_sequence = 0;
    std::string protocol_version = "task-sync-v2";
    std::int64_t schema_version = 2;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// One journaled operation (inbox or outbox).
struct TaskSyncOperation {
    std::string shared_project_id;
    std::string operation_id;
    std::string actor_device_id;
    std::int64_t actor_sequence = 0;
    std::int64_t membership_generation = 0;
    std::int64_t key_epoch = 0;
    std::int64_t schema_version = 0;
    std::string operation_class;
    std::string ciphertext;
    std::string ciphertext_hash;
    std::string signature;
    std::string asset_refs_json = "[]";
    bool operator==(TaskSyncOperation const&) const = default;
};

/// How far a board was downloaded, applied and acknowledged.
struct TaskSyncCursor {
    std::string shared_project_id;
    std::int64_t downloaded_high_water = 0;
    std::int64_t applied_high_water = 0;
    std::int64_t acknowledged_high_water = 0;
    std::int64_t updated_at = 0;
    bool operator==(TaskSyncCursor const&) const = default;
};

/// The board state the projection was built from.
struct TaskSyncReconstructionState {
    std::string shared_project_id;
    std::string canonical_state;
    std::int64_t high_water = 0;
    std::int64_t membership_generation = 0;
    std::int64_t key_epoch = 0;
    std::int64_t updated_at = 0;
    bool operator==(TaskSyncReconstructionState const&) const = default;
};

// Bindings and projection.

/// Every supported binding, latest change first.
Result<std::vector<SharedTaskBoard>> list_shared_task_boards(Database& db);
/// Stores the binding (the first created_at stays).
Result<void> upsert_shared_task_board(Database& db, SharedTaskBoard const& board);
/// Removes an owner's binding and the board's journal; the tasks stay.
Result<void> delete_owner_shared_task_board_binding(Database& db, SharedTaskBoard const& board);
/// Replaces the board's tasks and binding; clears its reconstruction state.
Result<void> replace_shared_task_board_projection(Database& db, SharedTaskBoard const& board,
                                                  std::vector<ProjectTask> const& tasks);
/// The same, storing the reconstruction state the tasks were built from; the
/// board's pending outbox operations of another generation or key epoch are
/// rejected ("epoch_rotated") in the same transaction.
Result<void> replace_shared_task_board_projection_with_reconstruction(Database& db, SharedTaskBoard const& board,
                                                                      std::vector<ProjectTask> const& tasks,
                                                                      TaskSyncReconstructionState const& state);
/// The same for a board rebuilt from a snapshot: the board's journal restarts
/// at the snapshot's high water in the same transaction (inbox rows up to it
/// applied, rows after it dropped to be downloaded again, the cursor's
/// downloaded and applied high water at it, the acknowledged one not above).
Result<void> replace_shared_task_board_projection_from_snapshot(Database& db, SharedTaskBoard const& board,
                                                                std::vector<ProjectTask> const& tasks,
                                                                TaskSyncReconstructionState const& state);
/// The same, marking the pending inbox up to the applied high water applied;
/// with an expected state, refused when the stored one is no longer it.
Result<void> replace_shared_task_board_projection_with_reconstruction_and_apply_inbox(
    Database& db, SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
    TaskSyncReconstructionState const& state, std::int64_t applied_high_water, std::int64_t applied_at,
    std::optional<std::string_view> expected_canonical_state = std::nullopt);
/// The same for a local edit: queues its operations, refused when the stored
/// reconstruction state is no longer the expected one.
Result<void> replace_shared_task_board_projection_with_reconstruction_and_queue_outbox(
    Database& db, SharedTaskBoard const& board, std::vector<ProjectTask> const& tasks,
    TaskSyncReconstructionState const& state, std::vector<TaskSyncOperation> const& operations, std::int64_t now,
    std::string_view expected_canonical_state);

// The journal.

/// The plain shell of an operation (fields, class, schema, asset references).
Result<void> validate_task_sync_operation(TaskSyncOperation const& operation);
/// Journals a downloaded operation at its server sequence; an exact repeat succeeds.
Result<void> journal_task_sync_inbox(Database& db, TaskSyncOperation const& operation, std::int64_t server_sequence,
                                     std::int64_t received_at);
/// The board's pending inbox, by server sequence (limit 1 to 100).
Result<std::vector<std::pair<std::int64_t, TaskSyncOperation>>> list_pending_task_sync_inbox(
    Database& db, std::string_view shared_project_id, std::int64_t limit);
/// The board's pending outbox, oldest edit first (limit 1 to 100).
Result<std::vector<TaskSyncOperation>> list_pending_task_sync_outbox(Database& db, std::string_view shared_project_id,
                                                                     std::int64_t limit);
/// Records the service's receipt; the same receipt again succeeds.
Result<void> accept_task_sync_outbox_operation(Database& db, std::string_view operation_id,
                                               std::int64_t server_sequence, std::int64_t now);
/// Rejects the pending operations of another generation or epoch; how many.
Result<std::int64_t> reject_superseded_task_sync_outbox_operations(Database& db, std::string_view shared_project_id,
                                                                   std::int64_t membership_generation,
                                                                   std::int64_t key_epoch, std::int64_t now);
/// Hands out count fresh actor sequence numbers, ascending.
Result<std::vector<std::int64_t>> reserve_task_sync_actor_sequences(Database& db, std::string_view shared_project_id,
                                                                    std::string_view actor_device_id,
                                                                    std::int64_t count);
/// The board's cursor (zeros without a row).
Result<TaskSyncCursor> task_sync_cursor(Database& db, std::string_view shared_project_id);
/// Moves the cursor forward, keeping acknowledged ≤ applied ≤ downloaded.
Result<TaskSyncCursor> advance_task_sync_cursor(Database& db, std::string_view shared_project_id,
                                                std::int64_t downloaded, std::optional<std::int64_t> applied,
                                                std::optional<std::int64_t> acknowledged, std::int64_t now);
/// Moves only the acknowledged high water.
Result<TaskSyncCursor> record_task_sync_acknowledged_high_water(Database& db, std::string_view shared_project_id,
                                                                std::int64_t acknowledged, std::int64_t now);
/// The board's reconstruction state, if stored.
Result<std::optional<TaskSyncReconstructionState>> task_sync_reconstruction_state(Database& db,
                                                                                  std::string_view shared_project_id);

}  // namespace ravel

namespace ravel::json {

template <>
struct RecordSpec<SharedTaskBoard> {
    using S = SharedTaskBoard;
    static constexpr std::string_view name = "SharedTaskBoard";
    static constexpr FieldSpec fields[] = {
        required<&S::shared_project_id>("sharedProjectId"),
        required<&S::board_path>("boardPath"),
        required<&S::board_title>("boardTitle"),
        required<&S::role>("role"),
        required<&S::owner_display_name>("ownerDisplayName"),
        required<&S::membership_id>("membershipId"),
        required<&S::state>("state"),
        required<&S::membership_generation>("membershipGeneration"),
        required<&S::key_epoch>("keyEpoch"),
        required<&S::last_server_sequence>("lastServerSequence"),
        required<&S::protocol_version>("protocolVersion"),
        required<&S::schema_version>("schemaVersion"),
        required<&S::created_at>("createdAt"),
        required<&S::updated_at>("updatedAt"),
    };
};

}  // namespace ravel::json
