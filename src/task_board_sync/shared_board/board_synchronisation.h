// The board synchronisation member removal and share creation work with,
// over this folder's save, loop and store calls.
#pragma once

#include <memory>

#include "task_collaboration/board_sync.h"

namespace ravel::task_collaboration {
struct TaskCollaborationServices;
}

namespace ravel::task_board_sync {

/// The synchronisation of the services (which own it).
std::unique_ptr<task_collaboration::BoardSynchronisation> make_board_synchronisation(
    task_collaboration::TaskCollaborationServices& services);

}  // namespace ravel::task_board_sync
