// The monitoring commands: scans, findings and runs, and the project's
// monitoring configuration.
#pragma once

namespace ravel {

class CommandRegistry;

void register_monitor_commands(CommandRegistry& registry);

}  // namespace ravel
