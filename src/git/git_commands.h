// The IPC commands of the git runner and the read-only git views.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the git view commands.
void register_git_commands(CommandRegistry& registry);

}  // namespace ravel
