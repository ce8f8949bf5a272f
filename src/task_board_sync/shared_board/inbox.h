// The pull half of shared-board synchronisation: one page of the service's
// operation log after the local position, verified against the binding and
// each signer, journaled with the downloaded cursor, then applied (decrypted,
// merged, stored with the task list, the binding, the applied rows and the
// applied cursor in one transaction that refuses a board changed locally
// meanwhile) and acknowledged; and the push-then-pull loop that brings a
// board to rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/task_sync_store.h"
#include "task_board_sync/sync_values.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::task_collaboration {
struct TaskCollaborationServices;
}

namespace ravel::task_board_sync {

/// One operation of the service's log.
struct StoredTaskSyncV2OperationWire {
    std::uint64_t server_sequence = 0;
    std::string operation_id;
    std::string actor_device_id;
    std::uint64_t actor_sequence = 0;
    std::uint64_t membership_generation = 0;
    std::uint64_t key_epoch = 0;
    std::uint64_t schema_version = 0;
    std::string operation_class;
    std::string ciphertext;
    std::string ciphertext_hash;
    std::string signature;
    std::vector<std::string> asset_refs;
    std::string received_at;
};

/// One page of the log.
struct TaskSyncV2OperationsWire {
    std::vector<StoredTaskSyncV2OperationWire> operations;
    std::uint64_t high_water = 0;
};

/// What one inbox call downloaded.
struct CloudTaskShareInboxSyncReceipt {
    std::string shared_project_id;
    std::uint64_t downloaded_high_water = 0;
    std::uint64_t downloaded_operations = 0;
};

/// The checked local record of a downloaded operation, with its server sequence.
Outcome<std::pair<std::int64_t, TaskSyncOperation>> stored_v2_operation_to_local_shell(
    StoredTaskSyncV2OperationWire const& wire, std::string const& shared_project_id, SharedTaskBoard const& board);

/// Applies at most 100 pending rows of the board; the updated binding, or
/// none when nothing was pending.
Outcome<std::optional<SharedTaskBoard>> apply_pending_task_sync_v2_inbox(
    task_collaboration::TaskCollaborationServices& services, std::string const& account_id,
    task_collaboration::CloudRequestTarget const& target, std::string const& device_id, SharedTaskBoard const& board);

/// Downloads, verifies, journals and applies the next page of the board's log.
Outcome<CloudTaskShareInboxSyncReceipt> sync_ravelthorn_cloud_task_share_inbox(
    task_collaboration::TaskCollaborationServices& services, std::string const& shared_project_id);

/// Flushes the outbox, then pulls, until neither holds a pending operation.
Outcome<void> synchronize_ravelthorn_cloud_task_share_until_quiescent(
    task_collaboration::TaskCollaborationServices& services, std::string const& shared_project_id);

}  // namespace ravel::task_board_sync

RAVEL_JSON_DECLARE(ravel::task_board_sync::StoredTaskSyncV2OperationWire)
RAVEL_JSON_DECLARE(ravel::task_board_sync::TaskSyncV2OperationsWire)
RAVEL_JSON_DECLARE(ravel::task_board_sync::CloudTaskShareInboxSyncReceipt)
