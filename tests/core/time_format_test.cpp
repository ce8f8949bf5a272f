/*
 * Pins how clock times become fixed-width RFC 3339 text in UTC and how such text is read back.
 * Times built from a calendar day and an offset are formatted, parsed again and compared at
 * millisecond precision, then sorted as times and as strings to show that both orders agree.
 * Stamps outside the clock's range go through a separate instant form, which is checked for order
 * and for malformed input.
 */
#include "core/time_format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace ravel {
namespace {

using namespace std::chrono;

SystemTime at(sys_days day, nanoseconds in_day) { return time_point_cast<SystemTime::duration>(day + in_day); }

TEST(TimeFormat, MillisecondTextsHaveOneShape) {
    struct Case {
        char const* name;
        SystemTime time;
        char const* want;
    };
    Case const cases[] = {
        {"whole second", at(sys_days{2026y / December / 17}, 9h + 31min + 32s), "2026-12-17T09:31:32.000+00:00"},
        {"milliseconds", at(sys_days{2026y / December / 17}, 9h + 31min + 32s + 123ms),
         "2026-12-17T09:31:32.123+00:00"},
        {"sub-millisecond truncated", at(sys_days{2026y / December / 17}, 23h + 59min + 59s + 999'999us),
         "2026-12-17T23:59:59.999+00:00"},
        {"before the epoch", at(sys_days{1969y / December / 31}, 23h + 59min + 59s + 500ms),
         "1969-12-31T23:59:59.500+00:00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto const text = rfc3339_millis_utc(c.time);
        EXPECT_EQ(text, c.want);
        auto parsed = parse_rfc3339(text);
        ASSERT_TRUE(parsed);
        // The text keeps three decimals, so the round trip gives back the floored time: 59s +
        // 999'999us is written as 59.999 and must parse to exactly that.
        EXPECT_EQ(*parsed, floor<milliseconds>(c.time));
    }
}

TEST(TimeFormat, MillisecondTextsSortAsTheirTimes) {
    // Whole seconds beside fractions, across a day and a year boundary.
    auto const base = at(sys_days{2026y / December / 31}, 23h + 59min + 59s);
    std::vector<SystemTime> times;
    // The base is the last second of 2026, so the 1000ms step already reads
    // 2027-01-01T00:00:00.000.
    for (auto step : {0ms, 1ms, 10ms, 100ms, 999ms, 1000ms, 1001ms, 60'000ms, 86'400'000ms})
        times.push_back(base + step);
    times.push_back(base - 1ms);
    times.push_back(base + 999'999us);
    std::vector<std::string> texts;
    for (auto t : times) texts.push_back(rfc3339_millis_utc(t));
    std::ranges::sort(times);
    std::ranges::sort(texts);
    // The 999ms and 999'999us steps share one text. The index check still holds, because equal
    // texts end up side by side.
    for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(texts[i], rfc3339_millis_utc(times[i])) << i;
}

// A stored stamp may name any year the form writes; past 2262 the
// nanosecond clock overflows, so stamps compare as instants of their own.
TEST(TimeFormat, StampsCompareOverEveryYearTheFormWrites) {
    struct Case {
        char const* earlier;
        char const* later;
    };
    // The 1677 stamp lies one nanosecond before the earliest a signed 64-bit nanosecond count from
    // 1970 can hold. Offsets are subtracted: 00:30+01:00 is 23:30 UTC the day before, and
    // 9999-12-31T23:59:59-23:59 falls in the year 10000.
    Case const cases[] = {
        {"2024-01-01T00:00:00.000Z", "2999-01-01T00:00:00.000Z"},
        {"2262-04-11T23:47:16.854775807Z", "2262-04-11T23:47:16.854775808Z"},  // where the clock ends
        {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"},
        {"1677-09-21T00:12:43.145224191Z", "1970-01-01T00:00:00Z"},
        {"2024-01-01T00:30:00+01:00", "2024-01-01T00:00:00Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59-23:59"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.earlier) + " < " + c.later);
        auto const a = parse_rfc3339_instant(c.earlier);
        auto const b = parse_rfc3339_instant(c.later);
        ASSERT_TRUE(a && b);
        EXPECT_LT(*a, *b);
    }
    // The clock's own form holds what it can, and nothing wrapped around.
    EXPECT_EQ(parse_rfc3339("2024-01-01T00:00:00Z"), at(sys_days{2024y / January / 1}, 0s));
    EXPECT_FALSE(parse_rfc3339("2999-01-01T00:00:00.000Z"));
    EXPECT_FALSE(parse_rfc3339("1000-01-01T00:00:00Z"));
}

TEST(TimeFormat, OnlyDigitsAndRealOffsetsParse) {
    // A signed number parser would take "-1" or "-024", which fill their fields exactly, so the
    // width alone does not rule them out.
    for (char const* text : {"2024-01-01T-1:00:00Z", "-024-01-01T00:00:00Z", "2024-01-01T00:00:-1Z",
                             "2024-01-01T00:00:00+24:00", "2024-01-01T00:00:00+00:60", "2024-01-01T00:00:00+-1:00"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_rfc3339_instant(text));
    }
    // The largest offset accepted, one minute short of the refused +24:00.
    EXPECT_TRUE(parse_rfc3339_instant("2024-01-01T00:00:00+23:59"));
}

}  // namespace
}  // namespace ravel
