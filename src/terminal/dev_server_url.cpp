#include "terminal/dev_server_url.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"

namespace ravel {

namespace {

constexpr std::size_t kPatternCount = std::size(PORT_PATTERNS);

struct CodeFree {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
using Code = std::unique_ptr<pcre2_code, CodeFree>;

// A pattern that does not compile is a fault of this program: it stops.
Code compile_or_stop(std::string_view pattern, std::string const& name) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    Code code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                            PCRE2_UTF | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr));
    if (!code) {
        PCRE2_UCHAR message[256];
        pcre2_get_error_message(error, message, sizeof message);
        spdlog::critical("{}: invalid regex: {}", name, reinterpret_cast<char const*>(message));
        std::abort();
    }
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    return code;
}

// The expressions, compiled once per process and shared by every thread.
struct Expressions {
    Code ansi = compile_or_stop(ANSI_RE, "ANSI_RE");
    Code port_in_use = compile_or_stop(PORT_IN_USE_RE, "PORT_IN_USE_RE");
    Code occupied = compile_or_stop(OCCUPIED_PORT_RE, "OCCUPIED_PORT_RE");
    Code fallback = compile_or_stop(FALLBACK_PORT_RE, "FALLBACK_PORT_RE");
    Code lsof = compile_or_stop(LSOF_PORT_RE, "LSOF_PORT_RE");
    std::array<Code, kPatternCount> ports = [] {
        std::array<Code, kPatternCount> out;
        for (std::size_t i = 0; i < kPatternCount; ++i)
            out[i] = compile_or_stop(PORT_PATTERNS[i].pattern, fmt::format("PORT_PATTERNS[{}]", i));
        return out;
    }();
};

Expressions const& expressions() {
    static Expressions const compiled;
    return compiled;
}

// Capture 1 of the first match of code in text at or after start, and where
// that match ends.
struct Capture {
    std::string_view digits;
    std::size_t end = 0;
};
std::optional<Capture> capture_from(pcre2_code const* code, std::string_view text, std::size_t start) {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), start, 0, match.get(), nullptr);
    if (rc < 2) return std::nullopt;
    PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(match.get());
    if (ovector[2] == PCRE2_UNSET) return std::nullopt;
    return Capture{text.substr(ovector[2], ovector[3] - ovector[2]), std::max<std::size_t>(ovector[1], start + 1)};
}

// Capture 1 of the first match of code in text, if it matches.
std::optional<std::string_view> first_capture(pcre2_code const* code, std::string_view text) {
    auto found = capture_from(code, text, 0);
    if (!found) return std::nullopt;
    return found->digits;
}

bool matches(pcre2_code const* code, std::string_view text) {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> match(
        pcre2_match_data_create_from_pattern(code, nullptr), &pcre2_match_data_free);
    return pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, match.get(), nullptr) >= 0;
}

}  // namespace

std::string strip_terminal_escapes(std::string_view line) {
    std::string out(line.size() + 1, '\0');
    PCRE2_SIZE length = out.size();
    int rc = pcre2_substitute(expressions().ansi.get(), reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0,
                              PCRE2_SUBSTITUTE_GLOBAL, nullptr, nullptr, reinterpret_cast<PCRE2_SPTR>(""), 0,
                              reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
    // Removing never lengthens the line; a failure leaves it as it was.
    if (rc < 0) return std::string(line);
    out.resize(length);
    return out;
}

bool reports_port_in_use(std::string_view cleaned_line) {
    return matches(expressions().port_in_use.get(), cleaned_line);
}

std::optional<std::uint16_t> accepted_port(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value < 1024) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::optional<std::uint16_t> extract_occupied_port(std::string_view line) {
    std::string const cleaned = strip_terminal_escapes(line);
    if (!reports_port_in_use(cleaned)) return std::nullopt;
    if (auto digits = first_capture(expressions().occupied.get(), cleaned))
        if (auto port = accepted_port(*digits)) {
            spdlog::debug("Extracted occupied port {} from line: {}", *port, trim(cleaned));
            return port;
        }
    if (auto digits = first_capture(expressions().fallback.get(), cleaned))
        if (auto port = accepted_port(*digits)) {
            spdlog::debug("Extracted occupied port {} (fallback) from line: {}", *port, trim(cleaned));
            return port;
        }
    return std::nullopt;
}

std::vector<std::uint16_t> lsof_listening_ports(std::string_view output) {
    std::vector<std::uint16_t> ports;
    for (std::size_t at = 0; at <= output.size();) {
        auto found = capture_from(expressions().lsof.get(), output, at);
        if (!found) break;
        if (auto port = accepted_port(found->digits)) ports.push_back(*port);
        at = found->end;
    }
    std::sort(ports.begin(), ports.end());
    ports.erase(std::unique(ports.begin(), ports.end()), ports.end());
    return ports;
}

std::optional<DevServerUrl> scan_for_dev_server_url(std::string_view line) {
    std::string const cleaned = strip_terminal_escapes(line);
    if (reports_port_in_use(cleaned)) {
        spdlog::debug("Skipping port-in-use line: {}", trim(cleaned));
        return std::nullopt;
    }
    for (auto const& code : expressions().ports) {
        auto digits = first_capture(code.get(), cleaned);
        if (!digits) continue;
        if (auto port = accepted_port(*digits)) {
            spdlog::debug("Detected dev server port {} from line: {}", *port, trim(cleaned));
            return DevServerUrl{*port, fmt::format("http://localhost:{}", *port)};
        }
    }
    return std::nullopt;
}

}  // namespace ravel
