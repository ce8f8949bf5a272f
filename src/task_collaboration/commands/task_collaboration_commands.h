// The IPC commands of task-sync devices, board keys and member removal.
#pragma once

namespace ravel {

class CommandRegistry;

void register_task_collaboration_commands(CommandRegistry& r);

}  // namespace ravel
