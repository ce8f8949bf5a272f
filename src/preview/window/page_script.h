// The script injected into every page of the preview window: it captures the
// page's console, draws the toolbar and the console drawer, and sends toolbar
// actions to the native side (callback request, else a "zq-ipc" navigation).
// It keeps 500 console entries per list; an action goes as a POST to the
// approval server's preview routes with the window's token, else as
// "zq-ipc://action/{name}?data=…&token=…".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::preview {

/// The guard the script begins with; the native re-injection removes it.
inline constexpr std::string_view kPageScriptGuard = "if (window.__ZQ_CONSOLE_BRIDGE) return;";

/// The script as a function body (it begins with kPageScriptGuard).
std::string_view preview_page_script();

/// The window's initialisation script: the callback port (when known) and
/// the window's token, then the script run as a function.
std::string preview_init_script(std::optional<std::uint16_t> port, std::string const& token);

/// The polling's re-injection: runs the script without its guard when the
/// presence check asked for it.
std::string preview_reinjection_script();

}  // namespace ravel::preview
