// PreviewState: the dev-server preview's managed state. So far it holds the
// preview page's console log buffer, which the project snapshot reads.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "runtime/handoff_mutex.h"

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

private:
    HandoffMutex console_mutex_;
    std::vector<ConsoleLogEntry> console_;  // guarded by console_mutex_
};

}  // namespace ravel
