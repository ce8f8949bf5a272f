/*
 * Finds port numbers in terminal and lsof output with a shared set of compiled expressions. Lines
 * from a terminal first lose their escape sequences and are then tested for a port conflict: a
 * conflict line can yield an occupied port, any other line a server URL. Every captured number
 * passes through accepted_port, which sets the accepted range for all callers.
 */
#include "terminal/dev_server_url.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/regex.h"
#include "core/text.h"

namespace ravel {

namespace {

constexpr std::size_t kPatternCount = std::size(PORT_PATTERNS);

// UTF-8 with ASCII classes, compiled to machine code.
Regex dev_server_regex(std::string_view pattern, std::string_view name) {
    RegexOptions options;
    // Keeps \d to the ASCII digits, the same ones accepted_port can read.
    options.unicode_classes = false;
    return Regex::fixed(pattern, options, name);
}

// The expressions, compiled once per process and shared by every thread.
struct Expressions {
    Regex ansi = dev_server_regex(ANSI_RE, "ANSI_RE");
    Regex port_in_use = dev_server_regex(PORT_IN_USE_RE, "PORT_IN_USE_RE");
    Regex occupied = dev_server_regex(OCCUPIED_PORT_RE, "OCCUPIED_PORT_RE");
    Regex fallback = dev_server_regex(FALLBACK_PORT_RE, "FALLBACK_PORT_RE");
    Regex lsof = dev_server_regex(LSOF_PORT_RE, "LSOF_PORT_RE");
    std::vector<Regex> ports = [] {
        std::vector<Regex> out;
        for (std::size_t i = 0; i < kPatternCount; ++i)
            out.push_back(dev_server_regex(PORT_PATTERNS[i].pattern, fmt::format("PORT_PATTERNS[{}]", i)));
        return out;
    }();
};

Expressions const& expressions() {
    // Compiled on the first call; the language makes other threads wait until that is done.
    static Expressions const compiled;
    return compiled;
}

// Capture 1 of the first match of regex in text, if it matches.
std::optional<std::string_view> first_capture(Regex const& regex, std::string_view text) {
    auto match = regex.search(text);
    if (!match) return std::nullopt;
    // The view points into the text that was searched, so callers keep the cleaned line in a local
    // string while they use it.
    return match->group(1);
}

}  // namespace

std::string strip_terminal_escapes(std::string_view line) {
    // Removing never lengthens the line; a failure leaves it as it was.
    return expressions().ansi.replace_all(line, "").value_or(std::string(line));
}

bool reports_port_in_use(std::string_view cleaned_line) {
    return expressions().port_in_use.matches(cleaned_line);
}

std::optional<std::uint16_t> accepted_port(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Tested after each digit, so a long run of digits stops before the value can overflow:
        // 70000 is refused at its fifth digit. +3000 gives 3000, and 80 is refused below.
        if (value > 65535) return std::nullopt;
    }
    if (value < 1024) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> extract_occupied_port(std::string_view line) {
    std::string const cleaned = strip_terminal_escapes(line);
    if (!reports_port_in_use(cleaned)) return std::nullopt;
    if (auto digits = first_capture(expressions().occupied, cleaned))
        if (auto port = accepted_port(*digits)) {
            spdlog::debug("Extracted occupied port {} from line: {}", *port, trim(cleaned));
            return port;
        }
    // Also tried when the first expression matched but its port was refused. "EADDRINUSE: address
    // already in use :::3000" has no "port" before the number, so 3000 is found here.
    if (auto digits = first_capture(expressions().fallback, cleaned))
        if (auto port = accepted_port(*digits)) {
            spdlog::debug("Extracted occupied port {} (fallback) from line: {}", *port, trim(cleaned));
            return port;
        }
    return std::nullopt;
}

std::vector<std::uint16_t> lsof_listening_ports(std::string_view output) {
    std::vector<std::uint16_t> ports;
    for (auto const& match : expressions().lsof.find_all(output))
        if (auto digits = match.group(1))
            if (auto port = accepted_port(*digits)) ports.push_back(*port);
    // Sorting brings equal ports together, which std::unique needs. A server listening on both
    // IPv4 and IPv6 is listed twice by lsof but returned once.
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::optional<DevServerUrl> scan_for_dev_server_url(std::string_view line) {
    std::string const cleaned = strip_terminal_escapes(line);
    // Tested before the URL patterns, since a conflict line can name a port that belongs to
    // another program.
    if (reports_port_in_use(cleaned)) {
        spdlog::debug("Skipping port-in-use line: {}", trim(cleaned));
        return std::nullopt;
    }
    for (auto const& regex : expressions().ports) {
        auto digits = first_capture(regex, cleaned);
        if (!digits) continue;
        if (auto port = accepted_port(*digits)) {
            spdlog::debug("Detected dev server port {} from line: {}", *port, trim(cleaned));
            return DevServerUrl{*port, fmt::format("http://localhost:{}", *port)};
        }
    }
    return std::nullopt;
}

}  // namespace ravel
