// The preview's records as they cross the IPC boundary and the page bridge:
// console entries, dev-server records and toolbar actions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "preview/preview_state.h"

namespace ravel {

/// An action of the preview page's toolbar.
struct ToolbarAction {
    std::string action;  ///< "open", "screenshot", "close" or "console_to_chat"
    std::optional<std::string> url;
    std::optional<std::string> logs;
};

/// {level, ts, msg, url, stack}; stack is null when absent.
Json console_log_entry_json(ConsoleLogEntry const& entry);
/// A JSON array of console entries; any bad element fails the whole batch
/// ("missing field `url`", "duplicate field `ts`", ...).
std::expected<std::vector<ConsoleLogEntry>, std::string> read_console_batch(std::string_view text);
/// A JSON array of console entries already parsed.
std::expected<std::vector<ConsoleLogEntry>, std::string> read_console_batch(Json const& value);

/// {terminalId, syntheticSessionId, port, url, status}.
Json dev_server_info_json(DevServerInfo const& info);

/// A toolbar action from its JSON text; unknown keys are ignored.
std::expected<ToolbarAction, std::string> read_toolbar_action(std::string_view text);
/// A toolbar action already parsed.
std::expected<ToolbarAction, std::string> read_toolbar_action(Json const& value);

}  // namespace ravel
