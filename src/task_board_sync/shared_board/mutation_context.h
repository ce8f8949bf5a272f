// The mutation context of a project path's shared board: the active
// current-protocol binding, this device's identity and keys, and the
// verified board state it edits.
#pragma once

#include <optional>
#include <string>

#include "task_board_sync/local_mutation.h"

namespace ravel::task_collaboration {
struct TaskCollaborationServices;
}

namespace ravel::task_board_sync {

using task_collaboration::TaskCollaborationServices;

/// None when the path has no active shared board of the current protocol;
/// the context; or why the board cannot be edited here.
Outcome<std::optional<SharedTaskMutationContextV2>> shared_task_mutation_context_v2(TaskCollaborationServices& services,
                                                                                    std::string const& project_path);

/// Refused for a bound board of an older protocol.
Outcome<void> require_current_v2_board(SharedTaskBoard const& board);

/// The registered device id of the signed-in account's stored identity,
/// with the account id; "not ready" without one.
struct DeviceIdentity {
    std::string account_id;
    std::string device_id;
};
Outcome<DeviceIdentity> registered_device_identity(TaskCollaborationServices& services);

}  // namespace ravel::task_board_sync
