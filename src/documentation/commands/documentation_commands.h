// The documentation_* commands: the workspace, reading, search, the
// single-document edits and agent change sets.
#pragma once

namespace ravel {

class CommandRegistry;

void register_documentation_commands(CommandRegistry& registry);

}  // namespace ravel
