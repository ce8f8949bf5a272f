// The common road of a local change to a shared board: the mutation
// context, the board state of a stored reconstruction and its canonical
// text, one operation built, sealed, signed and applied in memory, and the
// result stored with the new task list and the outbox in one transaction.
// Nothing of the change is stored before that transaction, except the actor
// sequence numbers reserved for its operations, which are never handed out
// twice. No lock is held across a request; each store call takes the
// connection lock for its own duration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crypto/bytes.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/project_mapping.h"
#include "task_sync/events.h"

namespace ravel {
class Database;
}

namespace ravel::task_board_sync {

/// Everything one local mutation of a shared board works with; the board
/// state changes in memory until it is persisted or dropped.
struct SharedTaskMutationContextV2 {
    SharedTaskBoard board;
    std::string device_id;
    /// The stored canonical text as read: the expected state when persisting.
    std::string canonical_state;
    crypto::Key32 signing_key{};
    crypto::Key32 epoch_key{};
    task_sync::TaskSyncV2BoardState state;
    SharedTaskMutationContextV2() = default;
    SharedTaskMutationContextV2(SharedTaskMutationContextV2 const&) = default;
    SharedTaskMutationContextV2& operator=(SharedTaskMutationContextV2 const&) = default;
    ~SharedTaskMutationContextV2();
};

/// The board state a stored reconstruction holds, checked against its own header.
Outcome<task_sync::TaskSyncV2BoardState> decode_local_reconstruction_state_v2(TaskSyncReconstructionState const& row,
                                                                             std::string const& device_id);

/// The canonical snapshot text of a board state (every task, deleted ones included).
Outcome<std::string> canonical_reconstruction_state_v2(std::string const& shared_project_id, std::int64_t high_water,
                                                       std::int64_t membership_generation, std::int64_t key_epoch,
                                                       task_sync::TaskSyncV2BoardState const& state);

/// Checks a stored reconstruction row against the board and decodes it; the
/// last steps of building a mutation context.
Outcome<task_sync::TaskSyncV2BoardState> verified_board_state(SharedTaskBoard const& board,
                                                              std::optional<TaskSyncReconstructionState> const& row,
                                                              std::string const& device_id);

/// One validated operation of this device on the board.
Outcome<task_sync::TaskSyncV2Event> local_task_v2_event(SharedTaskMutationContextV2 const& context,
                                                        std::string const& device_id, std::string op_id,
                                                        std::uint64_t actor_seq, std::string const& op_class,
                                                        task_sync::TaskSyncV2StateTask const& task,
                                                        std::vector<std::string> changed_fields,
                                                        std::optional<std::uint64_t> previous_generation);

/// Seals and signs the operation, applies it to state and returns its outbox record.
Outcome<TaskSyncOperation> seal_and_apply_local_task_v2_event(SharedTaskMutationContextV2 const& context,
                                                              task_sync::TaskSyncV2BoardState& state,
                                                              task_sync::TaskSyncV2Event const& event);

/// Stores the final state, the board's new task list and the queued
/// operations in one transaction, refused when the stored state moved since
/// the context was read; the new task list.
Outcome<std::vector<ProjectTask>> persist_local_shared_task_v2_events(Database& db,
                                                                      SharedTaskMutationContextV2 const& context,
                                                                      task_sync::TaskSyncV2BoardState const& state,
                                                                      std::vector<TaskSyncOperation> const& shells,
                                                                      LocalTaskMedia const& media, std::int64_t now);

/// A copy of the task with the fields written by this operation: each gets
/// the field version and this device's operation as its writer.
task_sync::TaskSyncV2StateTask stamped_fields(task_sync::TaskSyncV2StateTask task,
                                              std::vector<std::string> const& fields, std::uint64_t field_version,
                                              std::string const& device_id, std::string const& op_id);

/// The local media of a board's stored tasks, or "Failed to read shared-board task media: {}".
Outcome<LocalTaskMedia> v2_task_media_for_board(Database& db, std::string const& board_path);

}  // namespace ravel::task_board_sync
