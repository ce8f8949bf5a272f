// PreviewState: the dev-server preview's managed state: the dev servers of the
// projects, the preview page's console log buffer (which the project snapshot
// also reads), and the open preview window's lock, polling cancellation,
// project, event listeners and bridge token.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/handoff_mutex.h"
#include "runtime/locked.h"

namespace ravel {

/// One console message of the preview page.
struct ConsoleLogEntry {
    std::string level;  ///< "log", "info", "warn", "error", ...
    std::string ts;
    std::string msg;
    std::string url;
    std::optional<std::string> stack;
};

/// Where a project's dev server stands; only Scanning, Detected and Failed
/// are ever stored.
enum class DevServerStatus { Starting, Scanning, Probing, Detected, Failed };

/// The stored form ("scanning").
std::string_view dev_server_status_name(DevServerStatus status);
/// The form of log lines ("Scanning").
std::string_view dev_server_status_debug(DevServerStatus status);

/// The dev server of one project.
struct DevServerInfo {
    std::string terminal_id;
    std::string synthetic_session_id;
    std::optional<std::uint16_t> port;
    std::optional<std::string> url;
    DevServerStatus status = DevServerStatus::Scanning;
};

/// Project path (exactly as the front end sent it) to its dev server.
using DevServerMap = std::map<std::string, DevServerInfo>;

/// The preview's state shared by its commands. Lock order when several are
/// held: window_lock, poll_cancel, preview_project.
class PreviewState {
public:
    /// Appends one console entry at the end (the newest is last).
    void append_console_entry(ConsoleLogEntry entry);

    /// Runs read on the buffer (oldest first) while holding its lock; read
    /// must not call back into the preview.
    void read_console(std::function<void(std::vector<ConsoleLogEntry> const&)> const& read);
    /// Runs change on the buffer while holding its lock.
    void change_console(std::function<void(std::vector<ConsoleLogEntry>&)> const& change);

    /// The dev servers; detection runs hold their own reference.
    std::shared_ptr<AsyncLocked<DevServerMap>> dev_servers = std::make_shared<AsyncLocked<DevServerMap>>();
    /// Held for the whole opening of a preview window.
    HandoffMutex window_lock;
    /// Stops the open preview window's polling; opening and closing a window
    /// cancel it and put a fresh one here.
    AsyncLocked<std::stop_source> poll_cancel;
    /// The project of the open preview window.
    AsyncLocked<std::optional<std::string>> preview_project;
    /// The event listeners the last opened window registered.
    AsyncLocked<std::vector<std::uint32_t>> listener_ids;
    /// The random token the open window's page sends to the callback routes.
    AsyncLocked<std::optional<std::string>> preview_token;

    /// At exit: forgets every dev server (their detection runs end within a
    /// watchdog period) and stops the window's polling.
    void end_all_work();

    /// Whether presented is the open window's bridge token (compared in
    /// constant time); false while no window holds one.
    bool preview_token_matches(std::string_view presented);

private:
    HandoffMutex console_mutex_;
    std::vector<ConsoleLogEntry> console_;  // guarded by console_mutex_
};

}  // namespace ravel
