// The IPC commands of the OpenCode CLI's status: check_opencode_status.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers check_opencode_status.
void register_opencode_commands(CommandRegistry& registry);

}  // namespace ravel
