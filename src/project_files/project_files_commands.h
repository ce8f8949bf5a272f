// The IPC commands of the file explorer, the project task list and the
// project capability record.
#pragma once

namespace ravel {

class CommandRegistry;

void register_project_files_commands(CommandRegistry& registry);

}  // namespace ravel
