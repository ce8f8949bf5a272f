// Recognising a dev server's URL in a line of terminal output: terminal
// escape sequences removed, port-conflict lines skipped, then the first of the
// known URL and "listening" patterns with a port of at least 1024.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravel {

/// Control sequences, operating-system commands (ended by ESC \ or BEL),
/// character-set selections and keypad modes.
inline constexpr std::string_view ANSI_RE =
    R"(\x1b\[[0-9;]*[A-Za-z]|\x1b\].*?(?:\x1b\\|\x07)|\x1b[()][A-Z0-9]|\x1b[=>])";

/// A line that reports a port conflict.
inline constexpr std::string_view PORT_IN_USE_RE =
    "(?i)(?:already in use|is in use|in use.*trying|using available port|EADDRINUSE|address already|port is "
    "occupied|is already running on port)";

/// One URL pattern (capture 1 is the port) and its name.
struct PortPattern {
    std::string_view pattern;
    std::string_view label;
};

/// The URL patterns, tried in this order.
inline constexpr PortPattern PORT_PATTERNS[] = {
    {R"(Local:\s+https?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0):(\d+))", "Vite Local"},
    {R"(ready started server on .+?:(\d+))", "Next.js ready"},
    {R"(Local:\s+https?://localhost:(\d+))", "Next.js Local"},
    {R"(https?://(?:localhost|127\.0\.0\.1|0\.0\.0\.0):(\d+))", "generic URL"},
    {R"((?i)listening on (?:port )?(\d+))", "listening on port"},
    {R"((?i)server (?:running|started|listening) (?:at|on) .+?:(\d+))", "server running"},
    {R"(Uvicorn running on https?://(?:127\.0\.0\.1|0\.0\.0\.0):(\d+))", "Uvicorn"},
};

/// A dev server's port and its URL ("http://localhost:{port}").
struct DevServerUrl {
    std::uint16_t port = 0;
    std::string url;
    bool operator==(DevServerUrl const&) const = default;
};

/// The line without its terminal escape sequences (every ANSI_RE match).
std::string strip_terminal_escapes(std::string_view line);
/// Whether a line (escapes removed) reports a port conflict.
bool reports_port_in_use(std::string_view cleaned_line);
/// Digits (an optional "+") as a port of at least 1024.
std::optional<std::uint16_t> accepted_port(std::string_view digits);

/// The dev server a line of output announces, if any. Never fails.
std::optional<DevServerUrl> scan_for_dev_server_url(std::string_view line);

}  // namespace ravel
