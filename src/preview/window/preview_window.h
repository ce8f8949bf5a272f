// The preview window: a labelled window ("preview") on the dev server's page,
// its console polling, the page's toolbar actions (callback routes, "zq-ipc"
// navigations and the three listened events) and the window commands.
//
// The window (Shell::create_external_window) is titled "Ravelthorn Preview —
// {name}", 1024 × 768 by default and at least 400 × 300; its page script runs
// at document start in the top-level frame only, so the page's own frames
// (often other sites) never see the port or the token. It receives no
// application events and has no IPC. A "zq-ipc" navigation is cancelled and
// carried out on the task pool only when it presents the window's own random
// token (never the approval token, and never logged). The polling (every
// 500 ms) checks the bridge, injects it again with the port and token where
// the page lost them, and drains the console through document.title behind
// "__ZQ_CONSOLE__": warnings and errors go out as "preview-console-entry",
// the whole batch is kept and the log file rewritten. A window that vanished
// (a web process that ended) is reported with "preview-window-closed".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"
#include "preview/preview_records.h"
#include "preview/preview_state.h"

namespace ravel {

class Shell;
class TaskPool;

namespace preview {

/// What the preview window needs of the application.
struct PreviewWindowServices {
    Shell& app;
    TaskPool& pool;
    std::shared_ptr<PreviewState> preview;
    /// Where "~/.ravelthorn/preview-console.log" goes (the user's home when none).
    std::optional<std::filesystem::path> console_log_home = std::nullopt;
};

/// What open_preview_window is asked for.
struct PreviewWindowRequest {
    std::string url;
    std::string project_name;
    std::string project_path;
    double width = 1024;
    double height = 768;
    std::optional<std::uint16_t> callback_port;  ///< the approval server's port
};

/// Replaces any preview window with a new one on url and starts its polling.
std::expected<void, std::string> open_preview_window(PreviewWindowServices services, PreviewWindowRequest request);
/// Stops the polling and asks the window to close.
std::expected<void, std::string> close_preview_window(Shell& app, PreviewState& preview);
/// True when a preview window exists (and was focused).
bool focus_preview_window(Shell& app);
/// Loads the window's current address again.
std::expected<void, std::string> refresh_preview(Shell& app);
/// Loads url (an absolute URL) in the window.
std::expected<void, std::string> navigate_preview(Shell& app, std::string const& url);
/// Every collected console entry, oldest first.
std::vector<ConsoleLogEntry> get_preview_console_logs(PreviewState& preview);

/// How an action arrived: through the listened event or a "zq-ipc" navigation.
enum class ActionRoute { Event, Navigation };
/// Carries out one toolbar action (open, close, screenshot, console_to_chat).
void handle_toolbar_action(Shell& app, ToolbarAction const& action, ActionRoute route);
/// A "zq-ipc" navigation of the preview window: its action, data and the
/// token it presents, if url is one (the host is not looked at).
struct IpcNavigation {
    std::string action;
    std::optional<std::string> data;
    std::optional<std::string> token;
};
std::optional<IpcNavigation> read_ipc_navigation(std::string const& url);

/// Whether text parses as an absolute URL; the parser's message when not.
std::expected<std::string, std::string> parse_preview_url(std::string const& text);

}  // namespace preview
}  // namespace ravel
