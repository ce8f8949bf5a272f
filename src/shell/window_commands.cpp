#include "shell/window_commands.h"

#include "shell/app_menu.h"
#include "shell/command.h"

namespace ravel {

namespace {

// Relabels the update item and enables it. A menu without the item is no
// error; a shell without a menu is.
std::expected<void, std::string> relabel_update_item(Shell& shell, std::string label) {
    if (!shell.has_menu()) return std::unexpected(std::string("No app menu found"));
    shell.update_menu_item(kCheckForUpdatesId, true, std::move(label));
    return {};
}

}  // namespace

void register_window_commands(CommandRegistry& r) {
    // Only a request is ever made: false neither asks nor withdraws.
    add_command(r, "set_window_attention", CommandMode::Sync, args(app("app"), arg<bool>("active")),
                [](Shell& shell, bool active) {
                    if (!active) return;
                    if (auto main = shell.window("main")) main->request_user_attention(true);
                });

    // The window keeps its chrome either way; the call only has to succeed.
    add_command(r, "set_native_chrome", CommandMode::Async, args(calling_window("window"), arg<bool>("hidden")),
                [](Window&, bool) {});

    add_command(r, "disable_update_menu_item", CommandMode::Async, args(app("app")),
                [](Shell& shell) { return relabel_update_item(shell, std::string(kCheckForUpdatesLabel)); });

    add_command(r, "enable_update_menu_item", CommandMode::Async, args(app("app"), arg<std::string>("version")),
                [](Shell& shell, std::string const& version) {
                    return relabel_update_item(shell, fmt::format("Restart to Update (v{})...", version));
                });
}

}  // namespace ravel
