// GtkShell: the desktop shell on GTK 3 and WebKitGTK. Windows by label (the
// main window "main"), the embedded front end on the "ravel" URI scheme, IPC
// through a script message handler with reply, events evaluated into every
// page, the menu bar, dialogs, the opener and the event loop.
#pragma once

#include <memory>
#include <string>

#include "platform/shell.h"

namespace ravel {

/// Created on the main thread after gtk_display_available() said yes; the
/// main window exists, hidden, from construction and loads the front end.
///
/// Page protocol (platform/gtk/bridge_script.cpp): window.__RAVEL__.invoke(cmd,
/// args) posts {"cmd", "args"}; calls whose name starts with "plugin:" are the
/// shell's own facilities ("plugin:log|log", "plugin:opener|open_url",
/// "plugin:opener|open_path", "plugin:dialog|open", "plugin:dialog|message",
/// "plugin:dialog|ask", "plugin:dialog|confirm", "plugin:process|exit",
/// "plugin:process|restart"); every other call goes to the invocation handler.
/// Calls are accepted only from the application's own pages.
///
/// Work queued for the main thread (run_on_main, window calls, exit requests)
/// that has not run when the event loop ends or the shell is destroyed is
/// dropped then: no later main loop runs it.
class GtkShell : public Shell {
public:
    GtkShell(std::string data_dir, std::string log_dir);
    ~GtkShell() override;
    GtkShell(GtkShell const&) = delete;
    GtkShell& operator=(GtkShell const&) = delete;

    std::shared_ptr<Window> window(std::string_view label) override;
    std::expected<std::shared_ptr<Window>, std::string> create_external_window(ExternalWindowRequest request) override;
    void emit(std::string_view event, Json const& payload) override;
    std::expected<void, std::string> try_emit(std::string_view event, Json const& payload) override;
    void run_on_main(std::function<void()> fn) override;
    void set_menu(std::vector<MenuItem> menu) override;
    void set_menu_handler(std::function<void(std::string const& id)> handler) override;
    void set_window_event_handler(std::function<void(std::string const& label, WindowEvent event)> handler) override;
    bool update_menu_item(std::string_view id, bool enabled, std::optional<std::string> label) override;
    bool has_menu() const override;
    bool open_external(std::string const& url_or_path) override;
    std::expected<void, std::string> reveal_path(std::string const& path) override;
    std::vector<std::string> file_dialog(FileDialogRequest const& request) override;
    bool message_dialog(std::string const& title, std::string const& message, bool confirm) override;
    void show_message_dialog(MessageDialogRequest request, std::function<void(bool)> answer) override;
    void request_exit(int code) override;
    void restart() override;
    void set_invocation_handler(std::function<void(Invocation)> handler) override;
    int run(std::function<void(RunEvent)> handler) override;
    std::string app_data_dir() const override;
    std::string app_log_dir() const override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace ravel
