// Acknowledging a board's locally applied position to the service: driven
// by the stored cursor alone, so an acknowledgement that failed is sent again
// by the next call, and nothing is sent when nothing is outstanding.
#pragma once

#include <cstdint>
#include <string>

#include "task_board_sync/sync_values.h"
#include "task_collaboration/cloud_requests.h"

namespace ravel {
class Database;
}

namespace ravel::task_board_sync {

/// Sends the applied high water of this device for the share.
Outcome<void> acknowledge_task_sync_cursor(task_collaboration::CloudRequestTarget const& target,
                                           std::string const& shared_project_id, std::string const& device_id,
                                           std::uint64_t applied_high_water);

/// Acknowledges the stored applied high water when it is ahead of the
/// acknowledged one, then records it.
Outcome<void> acknowledge_locally_applied_task_sync_cursor(Database& db,
                                                           task_collaboration::CloudRequestTarget const& target,
                                                           std::string const& device_id,
                                                           std::string const& shared_project_id);

}  // namespace ravel::task_board_sync
