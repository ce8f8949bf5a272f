// The ten dev-server and preview-window commands.
#pragma once

namespace ravel {

class CommandRegistry;

void register_preview_commands(CommandRegistry& registry);

}  // namespace ravel
