// Recognising a dev server's URL in a line of terminal output: terminal
// escape sequences removed, port-conflict lines skipped, then the first of the
// known URL and "listening" patterns with a port of at least 1024.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravel {

/// Control sequences, operating-system commands (ended by ESC \ or BEL),
/// character-set selections and keypad modes.
inline constexpr std::string_view ANSI_RE =
    R"(\x1b\[[0-9;]*[A-Za-z]|\x1b\].*?(?:\x1b\\|\x07)|\x1b[()][A-Z0-9]|\x1b[=>])";

/// A line that reports a port conflict.
inline constexpr std::string_view PORT_IN_USE_RE =
    "(?i)(?:already in use|is in use|in use.*trying|using available port|EADDRINUSE|address already|port is "
    "occupied|is already running on port)";

/// A port reported as taken (capture 1).
inline constexpr std::string_view OCCUPIED_PORT_RE =
    R"((?i)(?:port\s+)(\d+)(?:\s+is\s+(?:already\s+)?in\s+use|.*EADDRINUSE|.*address already|\s+is\s+occupied|\s+is\s+already\s+running))";
/// A port after three colons or after the word port (capture 1).
inline constexpr std::string_view FALLBACK_PORT_RE = R"((?::::|port\s+)(\d+))";
/// A listening port in the output of lsof (capture 1).
inline constexpr std::string_view LSOF_PORT_RE = R"(:(\d+)\s+\(LISTEN\))";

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

/// The port a line of output reports as already in use, if any.
std::optional<std::uint16_t> extract_occupied_port(std::string_view line);

/// Every accepted listening port in lsof's output, ascending, each once.
std::vector<std::uint16_t> lsof_listening_ports(std::string_view output);

}  // namespace ravel
