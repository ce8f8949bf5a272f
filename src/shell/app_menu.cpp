/*
 * Builds the menu bar as a tree of MenuItem values and turns the id of a chosen entry into an
 * action. Small helpers each fill in only the fields that make one kind of item, and
 * build_app_menu nests their results. The two entries with an id are the ones handle_menu_event
 * acts on; predefined entries carry a role instead. No state is kept between calls, so each build
 * gives a fresh tree.
 */
#include "shell/app_menu.h"

#include <string>
#include <fmt/format.h>

#include "core/app_info.h"

namespace ravel {

namespace {

constexpr std::string_view kWebsite = "https://ravelthorn.dev";
constexpr std::string_view kWebsiteLabel = "ravelthorn.dev";
constexpr std::string_view kHelpUrl = "https://ravelthorn.dev/docs";
constexpr std::string_view kCopyright = "Copyright © 2026 Ravelthorn";
constexpr std::string_view kComments =
    "A native desktop workspace for the Claude Code, OpenAI Codex, OpenCode, and Grok Build CLIs.";

MenuItem predefined(MenuRole role) {
    MenuItem item;
    item.role = role;
    return item;
}

// A separator is the item with nothing set, so an item built without a role, id, label or children
// reads as one.
MenuItem separator() { return MenuItem{}; }

// Both texts are copied into the item, so a caller may pass a temporary, as the Help entry does
// with its formatted label.
MenuItem plain(std::string_view id, std::string_view label) {
    MenuItem item;
    item.id = std::string(id);
    item.label = std::string(label);
    return item;
}

MenuItem submenu(std::string_view label, std::vector<MenuItem> children) {
    MenuItem item;
    item.label = std::string(label);
    item.children = std::move(children);
    return item;
}

// Starts from the About role, then adds a label and the details for the panel. Both version fields
// get kAppVersion, and the application name also serves as the sole author.
MenuItem about_item() {
    MenuItem item = predefined(MenuRole::About);
    item.label = fmt::format("About {}", kAppName);
    item.about = AboutInfo{
        .name = std::string(kAppName),
        .version = std::string(kAppVersion),
        .short_version = std::string(kAppVersion),
        .authors = {std::string(kAppName)},
        .comments = std::string(kComments),
        .copyright = std::string(kCopyright),
        .website = std::string(kWebsite),
        .website_label = std::string(kWebsiteLabel),
    };
    return item;
}

}  // namespace

std::string_view help_website_url() { return kHelpUrl; }

// Push order is the order of the menus. The application menu has to come first, because macOS
// treats the first submenu as the application's own.
std::vector<MenuItem> build_app_menu() {
    std::vector<MenuItem> bar;
    bar.push_back(submenu(kAppName, {
                                        about_item(),
                                        separator(),
                                        plain(kCheckForUpdatesId, kCheckForUpdatesLabel),
                                        separator(),
                                        predefined(MenuRole::Services),
                                        separator(),
                                        predefined(MenuRole::Hide),
                                        predefined(MenuRole::HideOthers),
                                        predefined(MenuRole::ShowAll),
                                        separator(),
                                        predefined(MenuRole::Quit),
                                    }));
    bar.push_back(submenu("File", {predefined(MenuRole::CloseWindow)}));
    bar.push_back(submenu("Edit", {
                                      predefined(MenuRole::Undo),
                                      predefined(MenuRole::Redo),
                                      separator(),
                                      predefined(MenuRole::Cut),
                                      predefined(MenuRole::Copy),
                                      predefined(MenuRole::Paste),
                                      predefined(MenuRole::SelectAll),
                                  }));
    bar.push_back(submenu("View", {predefined(MenuRole::FullScreen)}));
    bar.push_back(submenu("Window", {predefined(MenuRole::Minimize), predefined(MenuRole::Maximize)}));
    bar.push_back(submenu("Help", {plain(kHelpWebsiteId, fmt::format("{} Help", kAppName))}));
    return bar;
}

// Ids are compared by their text, so an entry added with plain() needs its own branch here to have
// an effect.
void handle_menu_event(Shell& shell, std::string_view id) {
    if (id == kCheckForUpdatesId) {
        shell.emit(kOpenUpdateModalEvent, Json(nullptr));
    } else if (id == kHelpWebsiteId) {
        shell.open_external(std::string(kHelpUrl));
    }
}

}  // namespace ravel
