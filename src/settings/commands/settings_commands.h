// The IPC commands of the settings, remote-access settings, private links
// and loop metrics.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers get_settings, update_settings, mutate_project_approved_tools,
/// the remote-access commands and the loop-metric commands.
void register_settings_commands(CommandRegistry& registry);

}  // namespace ravel
