// The IPC commands of the isolated session worktrees.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the worktree listing and diff commands.
void register_worktree_commands(CommandRegistry& registry);

}  // namespace ravel
