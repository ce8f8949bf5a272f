/*
 * Turns system-clock times into UTC text and reads RFC 3339 text back. Full time stamps are first
 * split into calendar fields and then printed from them, while the epoch counts and the ISO week
 * work on the duration or the day directly. Parsing runs in two stages: the text becomes whole
 * seconds plus nanoseconds, and a second step turns that pair into clock ticks if they fit. No
 * state is kept between calls.
 */
#include "core/time_format.h"

#include <limits>

#include <fmt/format.h>

namespace ravel {

namespace {

using namespace std::chrono;

struct Civil {
    int year;
    unsigned month, day, hour, minute, second;
    std::int64_t nanos;  // within the second
};

Civil to_civil(SystemTime t) {
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    // Flooring instead of truncating keeps the time within the day from going negative before
    // 1970: one nanosecond before the epoch falls on day -1 and prints as
    // 1969-12-31T23:59:59.999999999.
    auto day_floor = floor<days>(ns);
    year_month_day ymd{sys_days{day_floor}};
    auto in_day = ns - day_floor;
    auto secs = duration_cast<seconds>(in_day);
    Civil c;
    c.year = static_cast<int>(ymd.year());
    c.month = static_cast<unsigned>(ymd.month());
    c.day = static_cast<unsigned>(ymd.day());
    c.hour = static_cast<unsigned>(secs.count() / 3600);
    c.minute = static_cast<unsigned>(secs.count() / 60 % 60);
    c.second = static_cast<unsigned>(secs.count() % 60);
    c.nanos = (in_day - secs).count();
    return c;
}

std::string date_time(Civil const& c) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
}

}  // namespace

std::int64_t unix_seconds(SystemTime t) {
    // Rounds towards the past, so half a second before the epoch is -1, not 0.
    return floor<seconds>(t.time_since_epoch()).count();
}

std::int64_t unix_millis(SystemTime t) {
    return floor<milliseconds>(t.time_since_epoch()).count();
}

std::string rfc3339_utc(SystemTime t) {
    Civil c = to_civil(t);
    std::string out = date_time(c);
    // Whole seconds get no fraction; otherwise the shortest group that loses nothing is chosen:
    // 120,000,000 ns gives .120 and 120,500,000 ns gives .120500.
    if (c.nanos == 0) {
    } else if (c.nanos % 1'000'000 == 0) {
        out += fmt::format(".{:03}", c.nanos / 1'000'000);
    } else if (c.nanos % 1'000 == 0) {
        out += fmt::format(".{:06}", c.nanos / 1'000);
    } else {
        out += fmt::format(".{:09}", c.nanos);
    }
    out += "+00:00";
    return out;
}

std::string rfc3339_millis_utc(SystemTime t) {
    Civil c = to_civil(t);
    // nanos is never negative, so the division only drops digits: 999,999,999 gives .999 and never
    // carries into the seconds.
    return date_time(c) + fmt::format(".{:03}+00:00", c.nanos / 1'000'000);
}

std::string rfc3339_millis_z(SystemTime t) {
    Civil c = to_civil(t);
    return date_time(c) + fmt::format(".{:03}Z", c.nanos / 1'000'000);
}

std::string rfc3339_seconds_z(SystemTime t) { return date_time(to_civil(t)) + "Z"; }

std::string iso_week(SystemTime t) {
    sys_days d = floor<days>(t);
    weekday wd{d};
    // ISO weeks run Monday to Sunday; the week's year is that of its Thursday.
    unsigned iso_wd = wd.iso_encoding();  // 1 = Monday
    // Moves to the Thursday of the same week, +3 days from a Monday and -3 from a Sunday. Friday
    // 2027-01-01 goes to 2026-12-31, which is 364 days after 1 January, so the week is 364 / 7 + 1
    // = 53 and the text 2026-W53.
    sys_days thursday = d + days{4 - static_cast<int>(iso_wd)};
    year_month_day tymd{thursday};
    sys_days jan1{tymd.year() / January / 1};
    int week = static_cast<int>((thursday - jan1).count() / 7 + 1);
    return fmt::format("{:04}-W{:02}", static_cast<int>(tymd.year()), week);
}

std::string compact_utc_stamp(SystemTime t) {
    Civil c = to_civil(t);
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view s) {
    // Exactly len decimal digits at pos (no sign, no blank).
    auto num = [&](std::size_t pos, std::size_t len, int& out) {
        if (pos + len > s.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            out = out * 10 + (s[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, se;
    // Twenty characters is the shortest whole form, nineteen of date and time plus a Z, so the
    // fixed indexes here stay inside the text.
    if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' || !num(8, 2, d) ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) || s[13] != ':' ||
        !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
        return std::nullopt;
    std::size_t pos = 19;
    std::int32_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are read but dropped: the fraction is cut, not rounded, and
            // nanos stays below 1,000,000,000.
            if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Scales a short fraction to nanoseconds: .12 is read as 12 and multiplied by ten seven
        // times, giving 120,000,000.
        for (std::size_t k = digits; k < 9; ++k) nanos *= 10;
    }
    if (pos >= s.size()) return std::nullopt;
    int offset_min = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!num(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !num(pos + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offset_min = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // The date must exist before it becomes a day count, so 30 February ends here. Second 60 is
    // let through as a leap second; 23:59:60 gets the same count as 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || se > 60) return std::nullopt;
    // Whole seconds in 64 bits: years 0000 to 9999 stay far inside the range.
    std::int64_t const day_count = sys_days{ymd}.time_since_epoch().count();
    // The fields are local to the stated offset, so it is subtracted: 12:00:00+02:00 is 10:00:00
    // in UTC.
    std::int64_t const secs = day_count * 86'400 + h * 3'600 + mi * 60 + se - std::int64_t{offset_min} * 60;
    return Rfc3339Instant{secs, nanos};
}

std::optional<SystemTime> parse_rfc3339(std::string_view s) {
    auto const instant = parse_rfc3339_instant(s);
    if (!instant) return std::nullopt;
    using Rep = SystemTime::duration::rep;
    using Ratio = SystemTime::duration::period;
    // The tick count multiplies by the denominator alone, which needs a tick of one part of a
    // second. The nanoseconds count forward from the second, so the sum also holds before 1970: -1
    // s with 500,000,000 ns is half a second before the epoch.
    static_assert(Ratio::num == 1);
    // The instant in ticks of SystemTime, refused where that count overflows.
    __int128 const ticks = static_cast<__int128>(instant->seconds) * Ratio::den +
                           static_cast<__int128>(instant->nanos) * Ratio::den / 1'000'000'000;
    if (ticks > std::numeric_limits<Rep>::max() || ticks < std::numeric_limits<Rep>::min()) return std::nullopt;
    return SystemTime{SystemTime::duration{static_cast<Rep>(ticks)}};
}

}  // namespace ravel
