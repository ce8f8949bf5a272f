// Regular expressions of the monitoring library: PCRE2 with UTF and Unicode
// classes, so "\b", "\d" and "\s" see every script. Each match runs under a
// match limit and a depth limit: a match that hits either counts as no match,
// so no pattern can stall a scan.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ravel::monitoring {

/// One compiled pattern; shareable read-only between threads.
class LogPattern {
public:
    /// The compiled pattern, or the compiler's message ("{} at offset {}").
    static std::expected<LogPattern, std::string> compile(std::string_view pattern);

    LogPattern(LogPattern&& other) noexcept;
    LogPattern& operator=(LogPattern&& other) noexcept;
    LogPattern(LogPattern const&) = delete;
    LogPattern& operator=(LogPattern const&) = delete;
    ~LogPattern();

    /// Whether the pattern matches anywhere in text.
    bool matches(std::string_view text) const;
    /// Every non-overlapping match replaced by replacement, where "$1" stands
    /// for group 1. A text the limits cut off comes back unchanged.
    std::string replace_all(std::string_view text, std::string_view replacement) const;

private:
    explicit LogPattern(void* code) : code_(code) {}
    void* code_ = nullptr;
};

}  // namespace ravel::monitoring
