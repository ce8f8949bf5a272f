// The IPC commands of the merge conflict resolver.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the conflict resolver's commands (all answered inline on the lane).
void register_git_conflict_commands(CommandRegistry& registry);

}  // namespace ravel
