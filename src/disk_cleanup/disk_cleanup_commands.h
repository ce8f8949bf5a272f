// The low-disk recovery commands: check, preview, execute and cancel.
#pragma once

namespace ravel {

class CommandRegistry;

void register_disk_cleanup_commands(CommandRegistry& registry);

}  // namespace ravel
