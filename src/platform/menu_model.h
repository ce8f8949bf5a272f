// The application menu as data: finding an entry by id and changing it, for
// every shell, which keeps the menu model itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace ravel {

/// The plain entry with this id at any depth (depth first), or null.
/// Separators, submenus and predefined entries carry no id and never match.
MenuItem* find_menu_item(std::vector<MenuItem>& items, std::string_view id);

/// Enables or disables the entry and replaces its label when one is given;
/// false when no entry has this id.
bool update_menu_item_in(std::vector<MenuItem>& items, std::string_view id, bool enabled,
                         std::optional<std::string> label);

}  // namespace ravel
