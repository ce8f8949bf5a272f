// The run-and-build panel's commands: detection, the working folder in a
// checkout, the git build signature, the latest bundle, status, cancel, start.
#pragma once

namespace ravel {

class CommandRegistry;

void register_run_build_commands(CommandRegistry& registry);

}  // namespace ravel
