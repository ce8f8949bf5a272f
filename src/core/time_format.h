// Time stamps in the forms the application stores and shows.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ravel {

using SystemTime = std::chrono::system_clock::time_point;

/// Seconds and milliseconds since the Unix epoch.
std::int64_t unix_seconds(SystemTime t = std::chrono::system_clock::now());
std::int64_t unix_millis(SystemTime t = std::chrono::system_clock::now());

/// RFC 3339 in UTC with the offset "+00:00" and 0, 3, 6 or 9 fraction digits
/// (as many as the value needs), e.g. "2026-01-02T03:04:05.120+00:00".
std::string rfc3339_utc(SystemTime t = std::chrono::system_clock::now());

/// RFC 3339 in UTC with the offset "+00:00" and exactly three fraction digits
/// (the fraction truncated), e.g. "2026-01-02T03:04:05.000+00:00": texts of
/// this one form sort as the times they name.
std::string rfc3339_millis_utc(SystemTime t = std::chrono::system_clock::now());

/// RFC 3339 in UTC with exactly three fraction digits and "Z", the form of
/// SQLite's strftime('%Y-%m-%dT%H:%M:%fZ', 'now').
std::string rfc3339_millis_z(SystemTime t = std::chrono::system_clock::now());

/// RFC 3339 in UTC with "Z" and whole seconds: "2026-01-02T03:04:05Z".
std::string rfc3339_seconds_z(SystemTime t = std::chrono::system_clock::now());

/// The ISO 8601 week of t in UTC, e.g. "2026-W03".
std::string iso_week(SystemTime t = std::chrono::system_clock::now());

/// The instant an RFC 3339 time stamp names, over the whole range the form
/// writes (years 0000 to 9999, any offset): seconds since the Unix epoch and
/// the nanoseconds within that second. Instants compare as the times do.
struct Rfc3339Instant {
    std::int64_t seconds = 0;
    std::int32_t nanos = 0;  ///< 0 to 999,999,999
    auto operator<=>(Rfc3339Instant const&) const = default;
};

/// Parses an RFC 3339 time stamp (any offset, optional fraction); none when
/// the text is not one.
std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text);

/// The same as a SystemTime; also none for a time SystemTime cannot hold
/// (before 1677-09-21 or after 2262-04-11), never a wrapped-around one.
std::optional<SystemTime> parse_rfc3339(std::string_view text);

/// A compact UTC stamp "%Y%m%dT%H%M%S".
std::string compact_utc_stamp(SystemTime t = std::chrono::system_clock::now());

}  // namespace ravel
