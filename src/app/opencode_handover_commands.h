// The OpenCode handover run as the front end calls it.
#pragma once

namespace ravel {

class CommandRegistry;

/// run_opencode_orchestration.
void register_opencode_handover_commands(CommandRegistry& registry);

}  // namespace ravel
