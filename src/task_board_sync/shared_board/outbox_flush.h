// Uploading one page (at most 100) of a shared board's pending outbox and
// recording the server sequence the service gave each operation.
#pragma once

#include <string>

#include "task_board_sync/outbox_upload.h"

namespace ravel::task_collaboration {
struct TaskCollaborationServices;
}

namespace ravel::task_board_sync {

inline constexpr std::int64_t kOutboxPage = 100;

/// Uploads the oldest pending operations of the board; nothing is sent for an empty outbox.
Outcome<CloudTaskShareOutboxFlushReceipt> flush_ravelthorn_cloud_task_share_outbox_v2(
    task_collaboration::TaskCollaborationServices& services, std::string const& shared_project_id);

/// The local binding of the share, checked as synchronisation needs it
/// (valid, active, current protocol).
Outcome<SharedTaskBoard> synchronised_board(task_collaboration::TaskCollaborationServices& services,
                                            std::string const& shared_project_id);

}  // namespace ravel::task_board_sync
