// The studio's IPC commands: the cabinet, clients and cases, the vault, the
// templates, document versions, export and the portal-watching jobs.
#pragma once

namespace ravel {
class CommandRegistry;
}

namespace ravel::practice {

/// Registers every studio_* command.
void register_studio_commands(CommandRegistry& registry);

}  // namespace ravel::practice
