// The IPC commands of the git runner and the read-only git views. The status
// and branch views run as pool tasks; an exception that escapes either is
// logged and answered as an error ("The Git status could not be read: ...",
// "The Git branch could not be read: ..."), never as the record of a repository
// git did not give.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the git view commands.
void register_git_commands(CommandRegistry& registry);

}  // namespace ravel
