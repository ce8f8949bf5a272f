// The IPC commands of the Changes panel's staging area.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the staging-area commands (all answered inline on the lane).
void register_git_changes_commands(CommandRegistry& registry);

}  // namespace ravel
