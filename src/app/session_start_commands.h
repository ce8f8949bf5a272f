// The commands that start sessions: create_session and initialize_session.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the session-start commands.
void register_session_start_commands(CommandRegistry& registry);

}  // namespace ravel
