#include <gtest/gtest.h>

#include "scripted_io.h"
#include "usage/claude_usage_probe.h"
#include "support/warning_capture.h"

namespace ravel::usage {
namespace {

using test::lines;
using test::ScriptedIo;

constexpr char kClaudeInitOk[] = R"({"type":"control_response","response":{"request_id":"zq_usage_init","subtype":"success"}})";

std::string usage_answer(std::string const& response) {
    return R"({"type":"control_response","response":{"request_id":"zq_usage_get",)" + response + "}}";
}

TEST(ClaudeGetUsage, TheExchangeWritesBothRequestsAndReadsTheAnswer) {
    ScriptedIo s(lines({R"({"type":"system","subtype":"init"})", "not json",
                        R"({"type":"control_response","response":{"request_id":"other","subtype":"success"}})",
                        R"({"type":"control_response","response":{"request_id":"zq_usage_init","subtype":"error"}})",
                        usage_answer(R"("subtype":"pending")"),
                        usage_answer(R"("subtype":"success","response":{"rate_limits":{"limits":[{"kind":"session","percent":5}]}})")}));
    auto probe = run_get_usage_probe(s.io());
    ASSERT_TRUE(probe) << probe.error();
    auto const* limits = std::get_if<GetUsageRateLimits>(&*probe);
    ASSERT_TRUE(limits);
    ASSERT_EQ(limits->limits.size(), 1u);
    EXPECT_EQ(limits->limits[0].kind, "session");
    EXPECT_EQ(s.written(),
              lines({R"({"type":"control_request","request_id":"zq_usage_init","request":{"subtype":"initialize"}})",
                     R"({"type":"control_request","request_id":"zq_usage_get","request":{"subtype":"get_usage"}})"}));
}

TEST(ClaudeGetUsage, OutcomesAndErrors) {
    struct Case {
        char const* name;
        std::string output;
        std::string error;  ///< empty: success
        bool unsupported = false;
    } const cases[] = {
        {"unsupported request", lines({kClaudeInitOk, usage_answer(R"("subtype":"error","error":"Unsupported control request subtype: get_usage")")}),
         "", true},
        {"another error", lines({kClaudeInitOk, usage_answer(R"("subtype":"error","error":"rate limited")")}),
         "get_usage failed: rate limited"},
        {"an error without text", lines({kClaudeInitOk, usage_answer(R"("subtype":"error","error":7)")}), "get_usage failed: "},
        {"no response member", lines({kClaudeInitOk, usage_answer(R"("subtype":"success")")}), ""},
        {"null limits", lines({kClaudeInitOk, usage_answer(R"("subtype":"success","response":{"rate_limits":{"limits":null}})")}),
         "Unrecognized get_usage payload: "},
        {"closed during the handshake", lines({R"({"type":"system"})"}),
         "Claude CLI closed its stream during the usage handshake"},
        {"closed before the answer", lines({kClaudeInitOk}), "Claude CLI closed its stream before answering the usage request"},
        {"output that is not UTF-8", lines({kClaudeInitOk, "\xff\xfe"}),
         "Failed reading usage probe output: stream did not contain valid UTF-8"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedIo s(c.output);
        auto probe = run_get_usage_probe(s.io());
        if (!c.error.empty()) {
            ASSERT_FALSE(probe);
            EXPECT_TRUE(probe.error().starts_with(c.error)) << probe.error();
            continue;
        }
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_EQ(std::holds_alternative<GetUsageUnsupported>(*probe), c.unsupported);
        if (auto const* l = std::get_if<GetUsageRateLimits>(&*probe)) EXPECT_TRUE(snapshots_from_get_usage(*l, 1).empty());
    }
}

GetUsageLimit limit(std::optional<std::string> kind, std::optional<double> percent,
                    std::optional<std::string> severity = std::nullopt, std::optional<std::string> resets = std::nullopt,
                    std::optional<std::string> model = std::nullopt) {
    GetUsageLimit l{std::move(kind), percent, std::move(severity), std::move(resets), std::nullopt};
    if (model) l.scope = GetUsageLimitScope{GetUsageScopeModel{std::move(model)}};
    return l;
}

TEST(ClaudeGetUsage, LimitsBecomeWindowsInOrder) {
    test::WarningCapture log;
    GetUsageRateLimits limits;
    limits.limits = {limit("session", 12.5, "normal", "2025-07-01T02:00:00.123456+02:00"),
                     limit(std::nullopt, 50),
                     limit("weekly_all", 140, "warning"),
                     limit("weekly_scoped", 3, "Normal", std::nullopt, "Opus"),
                     limit("weekly_scoped", 9, std::nullopt, std::nullopt, "Sonnet"),
                     limit("Five Hours", -4, std::nullopt, "tomorrow"),
                     limit("monthly", std::nullopt)};
    limits.five_hour = GetUsageNamedWindow{99, std::nullopt};  // not used: the limits have kinds
    auto s = snapshots_from_get_usage(limits, 77);
    ASSERT_EQ(s.size(), 5u);
    struct Want {
        char const* type;
        std::optional<double> used, remaining;
        std::optional<std::uint64_t> minutes;
        bool warning;
        std::optional<std::string> label;
    } const want[] = {
        {"five_hour", 12.5, 87.5, 300, false, std::nullopt},
        {"seven_day", 100, 0, 10080, true, std::nullopt},
        {"seven_day_overage_included", 3, 97, 10080, true, "Opus"},
        {"five_hour", 0, 100, std::nullopt, false, std::nullopt},
        {"monthly", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        SCOPED_TRACE(want[i].type);
        EXPECT_EQ(s[i].agent_id, "claude_code");
        EXPECT_EQ(s[i].window_type, want[i].type);
        EXPECT_EQ(s[i].used_percent, want[i].used);
        EXPECT_EQ(s[i].remaining_percent, want[i].remaining);
        EXPECT_EQ(s[i].window_duration_mins, want[i].minutes);
        EXPECT_EQ(s[i].warning, want[i].warning);
        EXPECT_EQ(s[i].window_label, want[i].label);
        EXPECT_EQ(s[i].updated_at, 77);
    }
    // The offset counts; the fraction is cut to whole milliseconds.
    EXPECT_EQ(s[0].resets_at, 1751328000.123);
    EXPECT_EQ(s[3].resets_at, std::nullopt);
    EXPECT_NE(log.text().find("[usage-sync] multiple weekly_scoped limits reported; keeping the first"),
              std::string::npos);
}

TEST(ClaudeGetUsage, NamedWindowsStandInWhenNoLimitHasAKind) {
    GetUsageRateLimits limits;
    limits.limits = {limit(std::nullopt, 10)};
    limits.five_hour = GetUsageNamedWindow{120, "2025-07-01T00:00:00Z"};
    limits.seven_day = GetUsageNamedWindow{std::nullopt, std::nullopt};
    auto s = snapshots_from_get_usage(limits, 1);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].window_type, "five_hour");
    EXPECT_EQ(s[0].used_percent, 100);
    EXPECT_EQ(s[0].resets_at, 1751328000.0);
    EXPECT_FALSE(s[0].warning);
    EXPECT_EQ(s[1].window_type, "seven_day");
    EXPECT_EQ(s[1].window_duration_mins, 10080u);
    EXPECT_EQ(s[1].used_percent, std::nullopt);
}

TEST(ClaudeWakeTurn, CollectsRateLimitEventsUntilTheResult) {
    ScriptedIo s(lines({R"({"type":"rate_limit_event","rate_limit_info":{"rateLimitType":"five_hour","resetsAt":10}})",
                        "garbage", R"({"type":"rate_limit_event","rate_limit_info":"not an object"})",
                        R"({"type":"rate_limit_event","rate_limit_info":{"utilization":"high"}})",
                        R"({"type":"rate_limit_event","rate_limit_info":{"utilization":0.5}})", R"({"type":"result"})",
                        R"({"type":"rate_limit_event","rate_limit_info":{"utilization":0.9}})"}));
    auto infos = run_usage_probe(s.io());
    ASSERT_TRUE(infos) << infos.error();
    ASSERT_EQ(infos->size(), 2u);
    EXPECT_EQ((*infos)[0].rate_limit_type, "five_hour");
    EXPECT_EQ((*infos)[1].utilization, 0.5);

    ScriptedIo unfinished(lines({R"({"type":"assistant"})"}));
    EXPECT_TRUE(run_usage_probe(unfinished.io()).value().empty());
}

}  // namespace
}  // namespace ravel::usage
