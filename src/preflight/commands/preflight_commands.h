// The preflight IPC commands.
#pragma once

namespace ravel {

class CommandRegistry;

void register_preflight_commands(CommandRegistry& registry);

}  // namespace ravel
