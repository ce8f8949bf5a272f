/*
 * Turns a tree of menu items into GTK widgets and routes each chosen entry back to the
 * application's callbacks. build() makes the bar's entries through make_entry(), which hands an
 * item's children to fill(), and fill() comes back to make_entry() for them. The activate handlers
 * share one actions object with the MenuBar, while items_ remembers entries by id so that update()
 * can find them; before build() it finds nothing.
 */
#include "platform/gtk/menu_bar.h"

#include <gtk/gtk.h>

namespace ravel {

namespace {

// What one entry's "activate" handler needs.
struct EntryData {
    // Shared, so the callbacks stay alive for this entry even after a later build() has given the
    // MenuBar a new set.
    std::shared_ptr<MenuActions> actions;
    std::string id;
    MenuRole role = MenuRole::None;
    std::optional<AboutInfo> about;
};

void free_entry(gpointer data, GClosure*) { delete static_cast<EntryData*>(data); }

void on_activate(GtkMenuItem*, gpointer data) {
    auto* entry = static_cast<EntryData*>(data);
    if (entry->role == MenuRole::None) {
        if (entry->actions->on_item) entry->actions->on_item(entry->id);
    } else if (entry->actions->on_role) {
        // The pointer refers to this entry's own copy, which is freed with the handler, so a
        // callback that needs it longer must copy it.
        entry->actions->on_role(entry->role, entry->about ? &*entry->about : nullptr);
    }
}

// The label (with mnemonic) and accelerator of a predefined entry. A bound
// accelerator acts even while the web view has the focus; a shown-only one
// leaves the key to the web view, which edits text natively.
struct RoleLook {
    char const* label;
    char const* accelerator;
    bool bound;
};

// Empty for a role with no entry here, which make_entry() passes on as null. Copy's Ctrl+C is only
// drawn beside the label, whereas Quit's Ctrl+Q goes into the accelerator group.
std::optional<RoleLook> role_look(MenuRole role) {
    switch (role) {
    case MenuRole::Hide: return RoleLook{"_Hide", nullptr, false};
    case MenuRole::Quit: return RoleLook{"_Quit", "<Primary>q", true};
    case MenuRole::CloseWindow: return RoleLook{"_Close Window", "<Primary>w", true};
    case MenuRole::Undo: return RoleLook{"_Undo", "<Primary>z", false};
    case MenuRole::Redo: return RoleLook{"_Redo", "<Primary><Shift>z", false};
    case MenuRole::Cut: return RoleLook{"Cu_t", "<Primary>x", false};
    case MenuRole::Copy: return RoleLook{"_Copy", "<Primary>c", false};
    case MenuRole::Paste: return RoleLook{"_Paste", "<Primary>v", false};
    case MenuRole::SelectAll: return RoleLook{"Select _All", "<Primary>a", false};
    case MenuRole::FullScreen: return RoleLook{"_Full Screen", "F11", true};
    case MenuRole::Minimize: return RoleLook{"Mi_nimize", "<Primary>m", true};
    case MenuRole::Maximize: return RoleLook{"_Maximize", nullptr, false};
    case MenuRole::About: return RoleLook{"_About", nullptr, false};
    case MenuRole::Services:
    case MenuRole::HideOthers:
    case MenuRole::ShowAll:
    case MenuRole::None: break;
    }
    return std::nullopt;
}

void add_accelerator(GtkWidget* widget, char const* accelerator, bool bound, GtkAccelGroup* group) {
    if (!accelerator || !*accelerator) return;
    guint key = 0;
    GdkModifierType mods{};
    gtk_accelerator_parse(accelerator, &key, &mods);
    // GTK reports text it cannot parse as key 0, and the entry then simply has no shortcut.
    if (key == 0) return;
    if (bound && group) {
        gtk_widget_add_accelerator(widget, "activate", group, key, mods, GTK_ACCEL_VISIBLE);
    } else if (GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget)); child && GTK_IS_ACCEL_LABEL(child)) {
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(child), key, mods);
    }
}

bool is_separator(MenuItem const& item) {
    return item.role == MenuRole::None && item.id.empty() && item.children.empty() && item.label.empty();
}

}  // namespace

GtkWidget* MenuBar::make_entry(MenuItem const& item, GtkAccelGroup* accel_group) {
    if (!item.children.empty()) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        GtkWidget* menu = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(menu), accel_group);
        fill(menu, item.children, accel_group);
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(entry), menu);
        gtk_widget_set_sensitive(entry, item.enabled);
        return entry;
    }
    GtkWidget* entry = nullptr;
    if (item.role == MenuRole::None) {
        entry = gtk_menu_item_new_with_label(item.label.c_str());
        add_accelerator(entry, item.accelerator.c_str(), true, accel_group);
        // A borrowed pointer: the widget belongs to its menu. If an id occurs twice, the later
        // entry replaces the earlier one here and update() reaches only that.
        if (!item.id.empty()) items_[item.id] = entry;
    } else {
        auto look = role_look(item.role);
        if (!look) return nullptr;
        entry = item.label.empty() ? gtk_menu_item_new_with_mnemonic(look->label)
                                   : gtk_menu_item_new_with_label(item.label.c_str());
        add_accelerator(entry, look->accelerator, look->bound, accel_group);
    }
    gtk_widget_set_sensitive(entry, item.enabled);
    // The handler owns this data: GLib calls free_entry when the connection goes away, so nothing
    // else may delete it.
    auto* data = new EntryData{actions_, item.id, item.role, item.about};
    g_signal_connect_data(entry, "activate", G_CALLBACK(on_activate), data, free_entry, GConnectFlags{});
    return entry;
}

void MenuBar::fill(GtkWidget* menu, std::vector<MenuItem> const& items, GtkAccelGroup* accel_group) {
    // A separator is added only between two entries that exist, once.
    bool any_entry = false;
    bool separator_pending = false;
    for (auto const& item : items) {
        if (is_separator(item)) {
            // A separator before the first entry is forgotten, and repeated ones collapse into one
            // flag. Separator, A, separator, Services, separator, B, separator gives A, one
            // separator, B: Services yields no entry and leaves the flag set, and the last
            // separator has no entry after it to bring it in.
            separator_pending = any_entry;
            continue;
        }
        GtkWidget* entry = make_entry(item, accel_group);
        if (!entry) continue;
        if (separator_pending) {
            GtkWidget* separator = gtk_separator_menu_item_new();
            gtk_menu_shell_append(GTK_MENU_SHELL(menu), separator);
            gtk_widget_show(separator);
            separator_pending = false;
        }
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
        any_entry = true;
    }
}

GtkWidget* MenuBar::build(std::vector<MenuItem> const& items, GtkAccelGroup* accel_group, MenuActions actions) {
    actions_ = std::make_shared<MenuActions>(std::move(actions));
    // The old pointers belong to the previous bar and must not be reached by update() any more.
    items_.clear();
    GtkWidget* bar = gtk_menu_bar_new();
    for (auto const& item : items) {
        GtkWidget* entry = make_entry(item, accel_group);
        if (!entry) continue;
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), entry);
        gtk_widget_show(entry);
    }
    // The bar itself is not shown yet and carries GTK's floating reference, which the container it
    // is put in takes over.
    return bar;
}

void MenuBar::update(std::string_view id, bool enabled, std::optional<std::string> const& label) {
    auto it = items_.find(id);
    if (it == items_.end()) return;
    if (label) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), label->c_str());
    gtk_widget_set_sensitive(it->second, enabled);
}

}  // namespace ravel
