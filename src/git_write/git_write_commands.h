// The IPC commands of the everyday git writes and the Activity journal.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the commit, branch, merge, undo, push and pull commands, their
/// previews, and the journal commands.
void register_git_write_commands(CommandRegistry& registry);

}  // namespace ravel
