// The IPC commands of a Team run's lifecycle.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the Team run lifecycle commands: start and its abort, run and
/// member registration, member close, stop-all, completion, the listing of
/// runs left unfinished by a restart and their resume.
void register_team_lifecycle_commands(CommandRegistry& registry);

}  // namespace ravel
