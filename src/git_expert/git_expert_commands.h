// The IPC commands of the advanced Git panel.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the panel's commands (all answered inline on the lane).
void register_git_expert_commands(CommandRegistry& registry);

}  // namespace ravel
