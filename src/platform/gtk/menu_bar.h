// The application menu as a GTK menu bar.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace ravel {

/// What a chosen entry does: an application item reports its id, a
/// predefined entry its role (with the About metadata for About).
struct MenuActions {
    std::function<void(std::string const& id)> on_item;
    std::function<void(MenuRole role, AboutInfo const* about)> on_role;
};

/// Builds and updates the menu bar; main thread only. Predefined entries
/// without a counterpart here (Services, Hide Others, Show All) are left
/// out, and so are the separators they would leave doubled.
class MenuBar {
public:
    /// A new menu bar widget for items; accelerators go to accel_group.
    GtkWidget* build(std::vector<MenuItem> const& items, GtkAccelGroup* accel_group, MenuActions actions);

    /// Changes the enabled state and, when given, the label of the item id.
    void update(std::string_view id, bool enabled, std::optional<std::string> const& label);

private:
    void fill(GtkWidget* menu, std::vector<MenuItem> const& items, GtkAccelGroup* accel_group);
    GtkWidget* make_entry(MenuItem const& item, GtkAccelGroup* accel_group);

    std::shared_ptr<MenuActions> actions_;
    std::map<std::string, GtkWidget*, std::less<>> items_;
};

}  // namespace ravel
