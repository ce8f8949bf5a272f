/*
 * Binds command names to the preview functions and shapes arguments and results on the way. Each
 * handler lists what it needs in args, receives it as parameters and passes it on, while the work
 * itself is done by the called function. The status and console-log handlers also turn records
 * into JSON. The open command fetches the preview state from the shell itself, because the window
 * needs shared ownership and not a plain reference.
 */
#include "preview/commands/preview_commands.h"

#include "app_state/app_state.h"
#include "preview/dev_server/dev_servers.h"
#include "preview/preview_records.h"
#include "preview/preview_screenshot.h"
#include "preview/window/preview_window.h"
#include "shell/command.h"
#include "terminal/terminal_pool.h"

namespace ravel {

namespace {

// The managed preview state as a shared reference, for the window's tasks.
std::expected<std::shared_ptr<PreviewState>, std::string> shared_preview(Shell& shell) {
    // An empty pointer becomes an error text here, so a caller that has checked the result can
    // dereference the pointer.
    auto preview = shell.state<PreviewState>();
    if (!preview) return std::unexpected(std::string("The preview state is not available"));
    return preview;
}

}  // namespace

// The descriptors in args stand in the same order as the handler's parameters, so a new argument
// has to be added at the same place in both lists.
void register_preview_commands(CommandRegistry& r) {
    add_command(r, "start_dev_server", CommandMode::Async,
                args(app_context("app"), state<AppState>("appState"), state<TerminalPool>("terminalPool"),
                     state<PreviewState>("previewState"), arg<std::string>("projectPath"),
                     arg<std::optional<std::string>>("devCommand"), arg<std::optional<std::uint16_t>>("devPort")),
                [](CommandContext const& app, AppState& state, TerminalPool& terminals, PreviewState& preview,
                   std::string const& project_path, std::optional<std::string> const& dev_command,
                   std::optional<std::uint16_t> dev_port) {
                    // The braces fill DevServerServices by position: shell, pool, application
                    // state, terminals, preview. Its last member, detection, is left out and so
                    // keeps its default settings.
                    return preview::start_dev_server({app.shell, app.pool, state, terminals, preview}, project_path,
                                                     dev_command, dev_port);
                });

    add_command(r, "stop_dev_server", CommandMode::Async,
                args(state<TerminalPool>("terminalPool"), state<PreviewState>("previewState"),
                     arg<std::string>("projectPath")),
                [](TerminalPool& terminals, PreviewState& preview, std::string const& project_path) {
                    // A project without a record counts as stopped already, so a repeated call
                    // succeeds.
                    return preview::stop_dev_server(terminals, preview, project_path);
                });

    add_command(r, "get_dev_server_status", CommandMode::Async,
                args(state<PreviewState>("previewState"), arg<std::string>("projectPath")),
                [](PreviewState& preview, std::string const& project_path) {
                    auto info = preview::get_dev_server_status(preview, project_path);
                    // A project without a record is an ordinary answer and not a failure: the
                    // caller gets JSON null.
                    return info ? dev_server_info_json(*info) : Json(nullptr);
                });

    add_command(r, "open_preview_window", CommandMode::Async,
                args(app_context("app"), state<AppState>("appState"), arg<std::string>("url"),
                     arg<std::string>("projectName"), arg<std::string>("projectPath"),
                     arg<std::optional<double>>("width"), arg<std::optional<double>>("height")),
                [](CommandContext const& app, AppState& state, std::string const& url, std::string const& name,
                   std::string const& project_path, std::optional<double> width,
                   std::optional<double> height) -> std::expected<void, std::string> {
                    auto preview = shared_preview(app.shell);
                    if (!preview) return std::unexpected(preview.error());
                    // The guard from lock() is a temporary that ends with this statement. The port
                    // is copied out, so the window is opened without holding that lock.
                    std::optional<std::uint16_t> port = *state.approval_server_port.lock();
                    // Width and height fall back separately: a call with width 1280 and no height
                    // asks for 1280 by 768.
                    return preview::open_preview_window(
                        {app.shell, app.pool, *preview},
                        {url, name, project_path, width.value_or(1024), height.value_or(768), port});
                });

    add_command(r, "close_preview_window", CommandMode::Async,
                args(app("app"), state<PreviewState>("previewState")),
                [](Shell& shell, PreviewState& preview) { return preview::close_preview_window(shell, preview); });

    add_command(r, "focus_preview_window", CommandMode::Async, args(app("app")),
                [](Shell& shell) { return preview::focus_preview_window(shell); });

    add_command(r, "refresh_preview", CommandMode::Async, args(app("app")),
                [](Shell& shell) { return preview::refresh_preview(shell); });

    add_command(r, "navigate_preview", CommandMode::Async, args(app("app"), arg<std::string>("url")),
                [](Shell& shell, std::string const& url) { return preview::navigate_preview(shell, url); });

    add_command(r, "get_preview_console_logs", CommandMode::Async, args(state<PreviewState>("previewState")),
                [](PreviewState& preview) {
                    // Starting from an explicit array makes an empty log come out as [] and not as
                    // null.
                    Json out = Json::array();
                    for (auto const& entry : preview::get_preview_console_logs(preview))
                        out.push_back(console_log_entry_json(entry));
                    return out;
                });

    add_command(r, "capture_preview_screenshot", CommandMode::Async, args(app("app")),
                [](Shell& shell) { return capture_screenshot_inner(shell); });
}

}  // namespace ravel
