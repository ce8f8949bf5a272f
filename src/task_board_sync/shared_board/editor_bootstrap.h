// Activating a shared board on an approved editor's device: the board key
// from this device's key envelope, the board's encrypted snapshot and the
// operations after it, each verified against its signer, then the board
// written with its journal restarted at the snapshot, the operations
// journaled and applied. The restart is one transaction with the board
// (storage/task_sync_store.h), so a board opened again is rebuilt from the
// snapshot and every operation after it, and the next pull goes on from
// there.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "crypto/bytes.h"
#include "storage/task_sync_store.h"
#include "task_board_sync/sync_values.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel::task_collaboration {
struct TaskCollaborationServices;
struct VerifiedParticipantDevice;
}  // namespace ravel::task_collaboration

namespace ravel::task_board_sync {

/// The epoch key this device's envelope carries, with the board's key epoch.
Outcome<std::pair<crypto::Key32, std::uint64_t>> open_editor_key_envelope(
    task_collaboration::TaskCollaborationServices& services, task_collaboration::CloudRequestTarget const& target,
    std::string const& shared_project_id, std::string const& account_id, std::string const& device_id,
    task_collaboration::VerifiedParticipantDevice const& own);

/// The body of bootstrap_ravelthorn_cloud_task_share_editor: the active editor board.
Outcome<SharedTaskBoard> bootstrap_ravelthorn_cloud_task_share_editor(
    task_collaboration::TaskCollaborationServices& services, std::string const& shared_project_id);

}  // namespace ravel::task_board_sync
