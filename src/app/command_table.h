// The command table: every module's commands, registered in one place.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers every command the application answers.
void register_all_commands(CommandRegistry& registry);

}  // namespace ravel
