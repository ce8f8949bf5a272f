/*
 * Converts between calendar dates, clock times and their text forms, all in UTC. The date
 * functions use the ten-character year-month-day form, and the two time functions give a readable
 * form and a compact one.
 */
#include "recall/vault/calendar.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

namespace ravel::recall {

std::string format_date(Date date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::optional<Date> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    // Accepts ASCII digits alone, so signs and blanks inside a field are refused.
    auto number = [&](std::size_t from, std::size_t count) -> std::optional<int> {
        int value = 0;
        for (std::size_t i = from; i < from + count; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + (text[i] - '0');
        }
        return value;
    };
    auto const y = number(0, 4);
    auto const m = number(5, 2);
    auto const d = number(8, 2);
    if (!y || !m || !d) return std::nullopt;
    Date const date{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*m)),
                    std::chrono::day(static_cast<unsigned>(*d))};
    // The digits may still name no real day, such as month 13.
    if (!date.ok()) return std::nullopt;
    return date;
}

Date today_utc() { return Date{std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())}; }

std::string utc_display(std::chrono::system_clock::time_point t) {
    auto const seconds = std::chrono::floor<std::chrono::seconds>(t);
    auto const nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count();
    std::string fraction;
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 1,500,000 ns gives ".001500", and
    // a whole second gives no fraction. Milliseconds are tested first because their multiples also
    // pass the microsecond test.
    if (nanos % 1'000'000 == 0 && nanos != 0)
        fraction = fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0 && nanos != 0)
        fraction = fmt::format(".{:06}", nanos / 1'000);
    else if (nanos != 0)
        fraction = fmt::format(".{:09}", nanos);
    return fmt::format("{:%Y-%m-%d %H:%M:%S}{} UTC", seconds, fraction);
}

// Fractions are dropped, so two times within the same second share a stamp.
std::string utc_digits_stamp(std::chrono::system_clock::time_point t) {
    return fmt::format("{:%Y%m%d%H%M%S}", std::chrono::floor<std::chrono::seconds>(t));
}

}  // namespace ravel::recall
