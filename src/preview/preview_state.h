// PreviewState: the dev-server preview's managed state: the preview page's
// console log buffer, which the project snapshot reads, the cancellation of
// the open preview window's background work and the record of that window.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <string>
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

/// The preview's state shared by its commands.
class PreviewState {
public:
    /// Appends one console entry at the end (the newest is last).
    void append_console_entry(ConsoleLogEntry entry);

    /// Runs read on the buffer (oldest first) while holding its lock; read
    /// must not call back into the preview.
    void read_console(std::function<void(std::vector<ConsoleLogEntry> const&)> const& read);

    /// Stops the background work of the open preview window (its console
    /// collection) when requested; opening a window puts a fresh one here.
    /// Taken before open_preview when both are held.
    AsyncLocked<std::stop_source> window_cancel;
    /// The open preview, set when the preview command opens the window.
    AsyncLocked<std::optional<std::string>> open_preview;

private:
    HandoffMutex console_mutex_;
    std::vector<ConsoleLogEntry> console_;  // guarded by console_mutex_
};

}  // namespace ravel
