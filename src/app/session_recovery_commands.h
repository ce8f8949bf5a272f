// The recovery panel's commands: a stuck session's diagnostics and repairs.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the session diagnostics and repair commands.
void register_session_recovery_commands(CommandRegistry& registry);

}  // namespace ravel
