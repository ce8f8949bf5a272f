// Commands answered by the shell itself from its own state.
#pragma once

namespace ravel {

class CommandRegistry;

/// was_clean_shutdown, path_exists.
void register_shell_commands(CommandRegistry& registry);

}  // namespace ravel
