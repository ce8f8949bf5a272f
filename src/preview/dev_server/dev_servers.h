// A project's dev server: started in a terminal of its own synthetic session,
// recorded in the preview state, stopped with the proven terminal close. The
// start holds the terminal mutation guard; a stop removes the record only
// while it still names the terminal it closed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "preview/dev_server/port_detection.h"
#include "preview/preview_state.h"

namespace ravel {

class AppState;
class Shell;
class TaskPool;
class TerminalPool;

namespace preview {

/// What start_dev_server needs of the application.
struct DevServerServices {
    Shell& app;
    TaskPool& pool;
    AppState& state;
    TerminalPool& terminals;
    PreviewState& preview;
    DetectionSettings detection = {};
};

/// Starts the project's dev server (devCommand, else "npm run dev") and its
/// port detection; the terminal id. A running ("scanning" or "detected")
/// server's terminal id is answered as it is; any other record is closed and
/// replaced first.
std::expected<std::string, std::string> start_dev_server(DevServerServices services, std::string const& project_path,
                                                         std::optional<std::string> const& dev_command,
                                                         std::optional<std::uint16_t> dev_port);

/// Closes the project's dev-server terminals and forgets its record; a close
/// that cannot be proven keeps the record for a retry.
std::expected<void, std::string> stop_dev_server(TerminalPool& terminals, PreviewState& preview,
                                                 std::string const& project_path);

/// The project's record, if any.
std::optional<DevServerInfo> get_dev_server_status(PreviewState& preview, std::string const& project_path);

}  // namespace preview
}  // namespace ravel
