// Calendar dates of recall notes and journals ("%Y-%m-%d", UTC).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::recall {

/// A calendar date.
using Date = std::chrono::year_month_day;

/// "2025-03-04".
std::string format_date(Date date);
/// A date written exactly as four digits, a hyphen, two digits, a hyphen and
/// two digits that names a real day; none otherwise.
std::optional<Date> parse_date(std::string_view text);
/// Today's date in UTC.
Date today_utc();
/// A UTC time as "2024-05-01 14:03:22 UTC", the fraction of a second shown
/// only when there is one (3, 6 or 9 digits).
std::string utc_display(std::chrono::system_clock::time_point t);
/// The UTC time as 14 digits, "%Y%m%d%H%M%S".
std::string utc_digits_stamp(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

}  // namespace ravel::recall
