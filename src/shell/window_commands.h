// Commands on the main window and the application menu's update item.
#pragma once

namespace ravel {

class CommandRegistry;

/// set_window_attention, set_native_chrome, disable_update_menu_item,
/// enable_update_menu_item.
void register_window_commands(CommandRegistry& registry);

}  // namespace ravel
