// The IPC commands of the Grok Build CLI's status: check_grok_status.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers check_grok_status.
void register_grok_commands(CommandRegistry& registry);

}  // namespace ravel
