// The project snapshot command.
#pragma once

namespace ravel {

class CommandRegistry;

/// gather_project_snapshot.
void register_snapshot_commands(CommandRegistry& registry);

}  // namespace ravel
