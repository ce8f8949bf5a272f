// The IPC commands that steer and read a live Team run.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the Team control and query commands.
void register_team_control_commands(CommandRegistry& registry);

}  // namespace ravel
