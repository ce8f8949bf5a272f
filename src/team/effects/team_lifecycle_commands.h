// The IPC commands of a Team run's lifecycle.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the Team run lifecycle commands (the listing of runs left
/// unfinished by a restart).
void register_team_lifecycle_commands(CommandRegistry& registry);

}  // namespace ravel
