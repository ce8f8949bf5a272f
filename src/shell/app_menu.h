// The application menu: the standard arrangement of predefined entries plus
// the update item and the help item, and the handler of chosen entries.
#pragma once

#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace ravel {

inline constexpr std::string_view kCheckForUpdatesId = "check_for_updates";
inline constexpr std::string_view kHelpWebsiteId = "help_website";
inline constexpr std::string_view kCheckForUpdatesLabel = "Check for Updates...";
/// The event that asks the front end to open its update dialog.
inline constexpr std::string_view kOpenUpdateModalEvent = "open-update-modal";

/// The menu bar: application, File, Edit, View, Window and Help menus.
std::vector<MenuItem> build_app_menu();

/// Acts on a chosen entry: the update item emits "open-update-modal", the
/// help item opens the online documentation; any other id does nothing.
void handle_menu_event(Shell& shell, std::string_view id);

/// The address the help item opens.
std::string_view help_website_url();

}  // namespace ravel
