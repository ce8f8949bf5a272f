// The session file commands: the change manifest of a session's workspace.
#pragma once

namespace ravel {

class CommandRegistry;

void register_session_file_commands(CommandRegistry& registry);

}  // namespace ravel
