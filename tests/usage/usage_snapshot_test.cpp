/*
 * Checks how a rate-limit record of the Claude stream becomes a usage window, how reset times are
 * cut to whole seconds, and how a probe's windows are stored. The storage test follows one call of
 * persist_snapshots_replace into two places with different rules: the reset rows in usage_windows,
 * which outlive a later probe, and the agent's account windows, which are replaced as a set.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "agents/claude_code/stream_records.h"
#include "storage/store_fixture.h"
#include "usage/usage_snapshot.h"

namespace ravel::usage {
namespace {

using agents::claude_code::RateLimitInfo;

RateLimitInfo info(std::optional<double> utilization, std::optional<std::string> type,
                   std::optional<double> resets = std::nullopt, std::optional<std::string> status = std::nullopt) {
    RateLimitInfo i;
    i.utilization = utilization;
    i.rate_limit_type = std::move(type);
    i.resets_at = resets;
    i.status = std::move(status);
    return i;
}

TEST(UsageSnapshot, ARateLimitRecordBecomesOneWindow) {
    // Utilization is a fraction and is reported as a percentage: 1.2 would be 120 and is capped at
    // 100 with 0 remaining. The warning needs more than 0.7, or the warning status at that same
    // value. A type or a utilization is enough for a window, but a reset time alone is not.
    struct Case {
        char const* name;
        RateLimitInfo in;
        bool present;
        std::optional<double> used, remaining;
        std::optional<std::uint64_t> minutes;
        bool warning;
    } const cases[] = {
        {"over the limit", info(1.2, "five_hour"), true, 100.0, 0.0, 300, true},
        {"exactly 0.7 is no warning", info(0.7, "seven_day"), true, 70.0, 30.0, 10080, false},
        {"0.7 with the warning status", info(0.7, "seven_day", std::nullopt, "allowed_warning"), true, 70.0, 30.0,
         10080, true},
        {"a type only", info(std::nullopt, "5h"), true, std::nullopt, std::nullopt, 300, false},
        {"an unknown type has no length", info(0.1, "fortnight"), true, 10.0, 90.0, std::nullopt, false},
        {"only a reset time", info(std::nullopt, std::nullopt, 1700000000.0), false, {}, {}, {}, false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = snapshot_from(c.in);
        ASSERT_EQ(s.has_value(), c.present);
        // A row without a window has nothing further to compare, and going on would dereference an
        // empty optional.
        if (!s) continue;
        EXPECT_EQ(s->agent_id, "claude_code");
        EXPECT_EQ(s->window_type, c.in.rate_limit_type);  // as reported, not normalised
        EXPECT_EQ(s->used_percent, c.used);
        EXPECT_EQ(s->remaining_percent, c.remaining);
        EXPECT_EQ(s->window_duration_mins, c.minutes);
        EXPECT_EQ(s->warning, c.warning);
        EXPECT_EQ(s->updated_at, std::nullopt);
    }
}

// Converting a double outside the integer's range, or NaN, is undefined in C++, so these inputs
// need fixed answers: the nearest bound, or 0 for NaN. Fractions are cut towards zero, which makes
// -3.7 into -3 and not -4.
TEST(UsageSnapshot, ResetSecondsTruncateAndSaturate) {
    EXPECT_EQ(reset_seconds(1700000000.9), 1700000000);
    EXPECT_EQ(reset_seconds(-3.7), -3);
    EXPECT_EQ(reset_seconds(std::nan("")), 0);
    EXPECT_EQ(reset_seconds(1e300), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(reset_seconds(-1e300), std::numeric_limits<std::int64_t>::min());
}

struct UsageStorageTest : test::StoreFixture {};

TEST_F(UsageStorageTest, AProbesAnswerReplacesTheAgentsWindows) {
    UsageWindowSnapshot typed;
    typed.agent_id = "codex";
    // Stored in its normalised form, "five_hour", in both places.
    typed.window_type = "Five Hours";
    typed.resets_at = 1700000000.9;
    typed.used_percent = 12;
    UsageWindowSnapshot untyped;
    untyped.agent_id = "codex";
    untyped.resets_at = 5;
    untyped.updated_at = 1;  // a snapshot's own time is not stored
    UsageWindowSnapshot untimed;
    untimed.agent_id = "codex";
    untimed.window_type = "weekly";

    UsageWindowSnapshot older = typed;
    older.window_type = "daily";
    // The order matters: the window stored at 10 has to be there before the call at 20, so that
    // its removal from the account windows and its survival as a reset row can both be seen.
    persist_snapshots_replace(*db, "codex", {older}, 10);
    persist_snapshots_replace(*db, "codex", {typed, untyped, untimed}, 20);

    // A reset row only for the typed, timed window, in whole seconds.
    EXPECT_EQ(query("SELECT agent_id, window_type, resets_at, updated_at FROM usage_windows ORDER BY window_type"),
              (std::vector<std::string>{"'codex'|'daily'|1700000000|10", "'codex'|'five_hour'|1700000000|20"}));
    auto stored = agent_snapshots_from_db(*db, "codex").value();
    ASSERT_EQ(stored.size(), 3u);  // the earlier "daily" account row is gone
    std::vector<std::string> types;
    for (auto const& s : stored) {
        // The dereference relies on stored rows having a type: the untyped window comes back as
        // "usage".
        types.push_back(*s.window_type);
        EXPECT_EQ(s.updated_at, 20);
    }
    EXPECT_EQ(types, (std::vector<std::string>{"five_hour", "usage", "weekly"}));
    // The account window keeps the fraction that the reset row above has lost.
    EXPECT_EQ(stored[0].resets_at, 1700000000.9);
    EXPECT_TRUE(agent_snapshots_from_db(*db, "claude_code").value().empty());
}

}  // namespace
}  // namespace ravel::usage
