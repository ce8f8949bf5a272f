// The handover run and lineage commands.
#pragma once

namespace ravel {

class CommandRegistry;

/// Registers the handover run and lineage commands.
void register_handover_commands(CommandRegistry& registry);

}  // namespace ravel
