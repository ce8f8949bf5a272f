/*
 * Searches a menu tree by id and edits the entry in place; the pointer found leads into the
 * caller's own vectors, so changing those can invalidate it.
 */
#include "platform/menu_model.h"

namespace ravel {

MenuItem* find_menu_item(std::vector<MenuItem>& items, std::string_view id) {
    for (auto& item : items) {
        // Without the emptiness test, an empty id would match the first separator or submenu.
        if (item.role == MenuRole::None && !item.id.empty() && item.id == id) return &item;
        if (auto* found = find_menu_item(item.children, id)) return found;
    }
    return nullptr;
}

bool update_menu_item_in(std::vector<MenuItem>& items, std::string_view id, bool enabled,
                         std::optional<std::string> label) {
    MenuItem* item = find_menu_item(items, id);
    if (!item) return false;
    item->enabled = enabled;
    if (label) item->label = std::move(*label);
    return true;
}

}  // namespace ravel
