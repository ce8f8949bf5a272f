// The spec writer's commands: spec documents, the verification section and
// project file reader, the project brief, the board state and the action
// parity check.
#pragma once

namespace ravel {

class CommandRegistry;

void register_spec_writer_commands(CommandRegistry& registry);

}  // namespace ravel
