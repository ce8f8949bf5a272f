/*
 * Checks the Grok billing exchange and the step that turns a billing answer into at most one usage
 * window. The request builders are compared as JSON text, the exchange runs against answers that
 * ScriptedIo has already put in a pipe, and the mapping tests feed hand-built responses to
 * snapshots_from_grok. The mapping rows pin how the period's dates, its type and the percentage
 * work together, since the dates can overrule the type.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json/json.h"
#include "scripted_io.h"
#include "usage/grok_usage_probe.h"

namespace ravel::usage {
namespace {

using test::lines;
using test::ScriptedIo;

constexpr char kGrokInitOk[] = R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":1}})";

// The result is inserted as raw JSON, so "null" gives a null result and not a string.
std::string billing(std::string const& result) { return R"({"jsonrpc":"2.0","id":2,"result":)" + result + "}"; }

TEST(GrokProbe, TheRequestsAreTheAcpHandshakeAndTheBillingCall) {
    // Comparing the dumped text also fixes the order of the keys, so reordering the fields of a
    // request makes this fail.
    EXPECT_EQ(dump_json(grok_initialize_request()),
              R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"ravelthorn","title":"Ravelthorn","version":"1.35.0"}}})");
    EXPECT_EQ(dump_json(grok_billing_request()), R"({"jsonrpc":"2.0","id":2,"method":"_grok/billing","params":{}})");
}

TEST(GrokProbe, TheExchangeAndItsErrors) {
    struct Case {
        char const* name;
        std::string output;
        // Compared as a prefix, so a payload message may go on with details after its colon.
        std::string error;  ///< empty: success
        std::optional<std::string> tier;
    } const cases[] = {
        {"skipped lines before the answers",
         lines({"plain text", R"({"id":"1"})", R"({"id":1.0})", kGrokInitOk, R"({"method":"session/update"})",
                billing(R"({"subscription_tier":" SuperGrok ","config":{"creditUsagePercent":12}})")}),
         "", "SuperGrok"},
        {"the second spelling of the tier", lines({kGrokInitOk, billing(R"({"subscriptionTier":"Pro"})")}), "", "Pro"},
        {"a null result", lines({kGrokInitOk, billing("null")}), "", std::nullopt},
        {"an initialize error, even null", lines({R"({"id":1,"error":null})"}), "Grok initialize failed: null"},
        {"a billing error", lines({kGrokInitOk, R"({"id":2,"error":{"code":1}})"}), R"(Grok billing read failed: {"code":1})"},
        {"a percent given as text", lines({kGrokInitOk, billing(R"({"config":{"creditUsagePercent":"12"}})")}),
         "Unrecognized Grok billing payload: "},
        {"both spellings of the tier", lines({kGrokInitOk, billing(R"({"subscription_tier":"a","subscriptionTier":"b"})")}),
         "Unrecognized Grok billing payload: "},
        {"exited at once", "", "Grok Build closed its stream during initialize"},
        {"closed before billing", lines({kGrokInitOk}), "Grok Build closed its stream before answering the billing request"},
        {"not UTF-8", lines({kGrokInitOk, "\xc3"}), "Failed reading Grok usage probe output: stream did not contain valid UTF-8"},
    };
    // The tier is accepted under either spelling, but an answer with both is rejected as
    // unrecognized. A null result succeeds without a tier, while a null error fails, since there
    // the presence of the key decides. In the last row the byte 0xC3 opens a two-byte UTF-8
    // sequence and the newline after it cannot complete one.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIo s(c.output);
        auto r = run_grok_billing_probe(s.io());
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error();
            // The exchange result is checked for the presence of a tier. Trimming shows in
            // plan_type, which the reset time test below compares.
            EXPECT_EQ(r->subscription_tier.has_value(), c.tier.has_value());
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        }
    }
}

GrokBillingResponse response(double percent, std::optional<std::string> type, std::optional<std::string> start,
                             std::optional<std::string> end, std::optional<std::string> tier = std::nullopt) {
    GrokBillingConfig config;
    config.credit_usage_percent = percent;
    // With type, start and end all absent the period itself stays unset, so those rows cover a
    // config without a period and not one with an empty period.
    if (type || start || end) config.current_period = GrokBillingPeriod{std::move(type), std::move(start), std::move(end)};
    return GrokBillingResponse{config, std::move(tier)};
}

TEST(GrokProbe, TheBillingStateBecomesOneWindow) {
    struct Case {
        char const* name;
        GrokBillingResponse in;
        char const* type;
        // Whole minutes between start and end. No value when the end precedes the start or when
        // less than one minute lies between them, as with 59 seconds.
        std::optional<std::uint64_t> minutes;
        double used;
        bool warning;
    } const cases[] = {
        {"monthly type over seven days", response(10, "monthly", "2025-07-01T00:00:00Z", "2025-07-08T00:00:00Z"),
         "seven_day", 10080, 10, false},
        {"24 hours without a type", response(10, std::nullopt, "2025-07-01T00:00:00Z", "2025-07-02T00:00:00Z"),
         "daily", 1440, 10, false},
        {"1439 minutes", response(10, std::nullopt, "2025-07-01T00:00:00Z", "2025-07-01T23:59:00Z"), "daily", 1439, 10,
         false},
        {"25 hours", response(10, std::nullopt, "2025-07-01T00:00:00Z", "2025-07-02T01:00:00Z"), "usage", 1500, 10,
         false},
        {"end before start", response(10, "daily", "2025-07-02T00:00:00Z", "2025-07-01T00:00:00Z"), "daily",
         std::nullopt, 10, false},
        {"59 seconds apart", response(10, std::nullopt, "2025-07-01T00:00:00Z", "2025-07-01T00:00:59Z"), "usage",
         std::nullopt, 10, false},
        {"over 100", response(120, "weekly", std::nullopt, std::nullopt), "seven_day", std::nullopt, 100, true},
        {"below 0", response(-5, std::nullopt, std::nullopt, std::nullopt), "usage", std::nullopt, 0, false},
        {"exactly 80", response(80, std::nullopt, std::nullopt, std::nullopt), "usage", std::nullopt, 80, true},
        {"79.99", response(79.99, std::nullopt, std::nullopt, std::nullopt), "usage", std::nullopt, 79.99, false},
    };
    // A usable length decides the window type before the reported type does: "monthly" over seven
    // days is 7 * 1440 = 10080 minutes and so "seven_day". 1439 and 1440 minutes both count as
    // "daily", but 1500 is only "usage". Without a length the reported type is used, so "weekly"
    // becomes "seven_day" and a reversed "daily" period stays "daily"; with neither, the type is
    // "usage".
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = snapshots_from_grok(c.in, 5);
        ASSERT_EQ(s.size(), 1u);
        EXPECT_EQ(s[0].agent_id, "grok");
        EXPECT_EQ(s[0].window_type, c.type);
        EXPECT_EQ(s[0].window_duration_mins, c.minutes);
        EXPECT_EQ(s[0].used_percent, c.used);
        // The rest is taken from the clamped value: a reported 120 leaves 0 and a reported -5
        // leaves 100.
        EXPECT_EQ(s[0].remaining_percent, 100 - c.used);
        EXPECT_EQ(s[0].warning, c.warning);
        EXPECT_EQ(s[0].updated_at, 5);
    }
}

TEST(GrokProbe, ResetTimeTierAndFallbackDates) {
    // 02:00:00.250 at +02:00 is the same instant as 00:00:00.250Z, so both have to give
    // 1751328000.25. A quarter second is exact in binary, which allows the plain equality below.
    // The blank tier of the first response gives no plan, and the second one's is trimmed.
    auto offset = snapshots_from_grok(response(1, std::nullopt, std::nullopt, "2025-07-01T02:00:00.250+02:00", "  "), 1);
    auto utc = snapshots_from_grok(response(1, std::nullopt, std::nullopt, "2025-07-01T00:00:00.250Z", " Heavy "), 1);
    EXPECT_EQ(offset[0].resets_at, 1751328000.25);
    EXPECT_EQ(offset[0].resets_at, utc[0].resets_at);
    EXPECT_EQ(offset[0].plan_type, std::nullopt);
    EXPECT_EQ(utc[0].plan_type, "Heavy");

    GrokBillingConfig config;
    config.credit_usage_percent = 3;
    // These two dates are valid and would make 10080 minutes. They are set so that the missing
    // reset time and length below can only mean that they did not stand in for the period's
    // unreadable end.
    config.billing_period_start = "2025-07-01T00:00:00Z";
    config.billing_period_end = "2025-07-08T00:00:00Z";
    config.current_period = GrokBillingPeriod{std::nullopt, std::nullopt, "not a date"};
    auto fallback = snapshots_from_grok(GrokBillingResponse{config, std::nullopt}, 1);
    EXPECT_EQ(fallback[0].resets_at, std::nullopt);  // the period's own end wins, and does not parse
    EXPECT_EQ(fallback[0].window_duration_mins, std::nullopt);

    // Without a config there is nothing to report, so the list is empty instead of holding a
    // window without values.
    EXPECT_TRUE(snapshots_from_grok(GrokBillingResponse{}, 1).empty());
    // NaN drops the window altogether, unlike 120 or -5, which are clamped: it compares false with
    // both bounds, so it has no nearest valid percentage.
    EXPECT_TRUE(snapshots_from_grok(response(std::nan(""), std::nullopt, std::nullopt, std::nullopt), 1).empty());
}

}  // namespace
}  // namespace ravel::usage
