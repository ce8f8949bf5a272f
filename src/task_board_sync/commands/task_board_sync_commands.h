// The IPC commands of shared-board synchronisation and of reordering and
// deleting project tasks.
#pragma once

namespace ravel {

class CommandRegistry;

void register_task_board_sync_commands(CommandRegistry& r);

}  // namespace ravel
