// The implementation-guide commands: one stored JSON document per project.
#pragma once

namespace ravel {

class CommandRegistry;

/// save_guide, load_guide, update_guide_data, delete_guide_cmd,
/// delete_guides_for_project_cmd.
void register_guide_commands(CommandRegistry& registry);

}  // namespace ravel
