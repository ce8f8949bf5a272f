#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "agents/claude_code/usage_windows.h"
#include "storage/database.h"
#include "stream_test_support.h"
#include "support/temp_dir.h"

namespace ravel::agents::claude_code {
namespace {

TEST(UsageWindowRules, WindowNamesAndLengths) {
    struct Case {
        char const* reported;
        char const* canonical;
        std::optional<std::int64_t> minutes;
    };
    Case const cases[] = {
        {"  5H ", "five_hour", 300},
        {"Five Hour", "five_hour", 300},
        {"five-hours", "five_hour", 300},
        {"fivehour", "five_hour", 300},
        {"seven days", "seven_day", 10080},
        {"Seven-Day", "seven_day", 10080},
        {"7d", "seven_day", 10080},
        {"7 d", "7_d", std::nullopt},
        {"seven_day_overage_included", "seven_day_overage_included", 10080},
        {"\u00a0Monthly", "monthly", 43200},
        {"Weekly_Opus", "weekly_opus", std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.reported);
        EXPECT_EQ(normalize_usage_window_type(c.reported), c.canonical);
        EXPECT_EQ(window_duration_for_type(c.reported), c.minutes);
    }
}

TEST(UsageWindowRules, QuotaAndSignInTexts) {
    struct QuotaCase {
        char const* text;
        std::optional<std::string_view> reason;
    };
    QuotaCase const quota[] = {
        {"You ran OUT OF CREDITS", "credits_depleted"},
        {"Monthly spend limit reached", "spend_limit"},
        {"usage limit", std::nullopt},
        {"You hit your usage limit", "usage_limit"},
        {"API Error: Request rejected (429) \u00b7 Usage limit reached for this month", "usage_limit"},
        {"Daily quota exceeded", "usage_limit"},
        {"exceeded the quota", "usage_limit"},
        {"whitelisted usage quota", "usage_limit"},  // "hit" inside a longer word counts
        {"rate limit exceeded", std::nullopt},
    };
    for (auto const& c : quota) EXPECT_EQ(classify_terminal_quota_message(c.text), c.reason) << c.text;

    struct AuthCase {
        char const* text;
        std::optional<std::uint16_t> status;
        std::optional<std::string_view> code;
    };
    AuthCase const auth[] = {
        {"anything at all", 401, "auth_required"},
        {"Invalid API key \u00b7 Fix external API key", 403, std::nullopt},
        {"Your OAuth token has expired", std::nullopt, "auth_required"},
        {"token expired", std::nullopt, std::nullopt},
        {"OAUTH TO\u212AEN REVOKED", std::nullopt, "auth_required"},  // KELVIN SIGN lowers to k
        {"Not logged in \u00b7 Please run /login", std::nullopt, "auth_required"},
        {"run `claude auth login`", std::nullopt, "auth_required"},
        {"Failed to authenticate. API Error: 401", 500, "auth_required"},
    };
    for (auto const& c : auth) EXPECT_EQ(classify_auth_error(c.text, c.status), c.code) << c.text;
}

TEST(UsageWindowRules, ModelLimitsComeFromTheFirstModel) {
    struct Case {
        char const* model_usage;
        char const* expected;  // name|context|max
    };
    Case const cases[] = {
        {R"({"m1":{"contextWindow":200000,"maxOutputTokens":32000},"m2":{"contextWindow":1}})", "m1|200000|32000"},
        {R"({"m1":{"contextWindow":200000.0,"maxOutputTokens":-1}})", "m1|-|-"},
        {R"({"m1":5})", "m1|-|-"},
        {R"({})", "-|-|-"},
        {R"([1])", "-|-|-"},
    };
    auto text = [](auto const& v) { return v ? fmt::format("{}", *v) : std::string("-"); };
    for (auto const& c : cases) {
        ModelUsageInfo info = extract_model_usage_info(Json::parse(c.model_usage));
        EXPECT_EQ(text(info.model_name) + "|" + text(info.context_window) + "|" + text(info.max_output_tokens),
                  c.expected)
            << c.model_usage;
    }
}

struct RateLimitCase {
    char const* name;
    char const* info;                   // the rate_limit_info object
    std::vector<std::string> events;    // as the router emits them
    std::vector<std::string> windows;   // usage_windows rows
    std::vector<std::string> accounts;  // account_usage_windows rows
};

std::string rate_limit_warning(std::string const& fields) {
    return R"(chat {"type":"rate_limit_warning","session_id":"s1",)" + fields + "}";
}

TEST(RateLimitReports, BecomeStoredWindowsAndEvents) {
    test::TempDir dir;
    auto db = Database::open((dir / "ravelthorn.db").string()).value();
    stream_test::RouterRun run(db);
    auto rows = [&](char const* sql) {
        std::vector<std::string> out;
        auto guard = db->lock().value();
        auto stmt = guard.conn().prepare(sql).value();
        while (stmt.step().value()) {
            std::string line;
            for (int c = 0; c < stmt.column_count(); ++c) {
                line += (c ? "|" : "") + (stmt.column_is_null(c) ? std::string("NULL") : stmt.column_text(c));
            }
            out.push_back(line);
        }
        return out;
    };

    RateLimitCase const cases[] = {
        {"allowed, high utilization",
         R"({"status":"allowed","utilization":0.8,"rateLimitType":"five_hour","resetsAt":1700000000.75,"overageStatus":"rejected","isUsingOverage":false})",
         {rate_limit_warning(
             R"("utilization":0.8,"resets_at":1700000000.75,"rate_limit_type":"five_hour","scope_id":null,"used_percent":80.0,"remaining_percent":20.0,"window_duration_mins":300,"window_label":null,"credits_balance":null,"credits_unlimited":null,"plan_type":null,"warning":true,"rate_limit_status":"allowed","overage_status":"rejected","is_using_overage":false)")},
         {"claude_code|five_hour|1700000000"},
         {"claude_code||five_hour|300|80.0|20.0|1700000000.75|1"}},
        {"utilization exactly 0.7 is no warning", R"({"status":"allowed","utilization":0.7,"rateLimitType":"daily"})",
         {rate_limit_warning(
             R"("utilization":0.7,"resets_at":null,"rate_limit_type":"daily","scope_id":null,"used_percent":70.0,"remaining_percent":30.0,"window_duration_mins":1440,"window_label":null,"credits_balance":null,"credits_unlimited":null,"plan_type":null,"warning":false,"rate_limit_status":"allowed","overage_status":null,"is_using_overage":null)")},
         {},
         {"claude_code||daily|1440|70.0|30.0|NULL|0"}},
        {"allowed_warning warns; figures are clamped",
         R"({"status":"allowed_warning","utilization":1.3,"rateLimitType":"Seven-Day"})",
         {rate_limit_warning(
             R"("utilization":1.3,"resets_at":null,"rate_limit_type":"Seven-Day","scope_id":null,"used_percent":100.0,"remaining_percent":0.0,"window_duration_mins":10080,"window_label":null,"credits_balance":null,"credits_unlimited":null,"plan_type":null,"warning":true,"rate_limit_status":"allowed_warning","overage_status":null,"is_using_overage":null)")},
         {},
         {"claude_code||seven_day|10080|100.0|0.0|NULL|1"}},
        {"rejected for credits", R"({"status":"rejected","overageDisabledReason":"out_of_credits","resetsAt":1700003600,"rateLimitType":"five_hour"})",
         {rate_limit_warning(
              R"("utilization":0.0,"resets_at":1700003600.0,"rate_limit_type":"five_hour","scope_id":null,"used_percent":null,"remaining_percent":null,"window_duration_mins":300,"window_label":null,"credits_balance":null,"credits_unlimited":null,"plan_type":null,"warning":false,"rate_limit_status":"rejected","overage_status":null,"is_using_overage":null)"),
          R"(chat {"type":"quota_exhausted","session_id":"s1","reason":"credits_depleted","source":"claude_rate_limit","provider_code":"rejected","message":"Claude Code rejected the request because usage credits are depleted.","resets_at":1700003600.0,"rate_limit_type":"five_hour","during_turn":true})"},
         {"claude_code|five_hour|1700003600"},
         {"claude_code||five_hour|300|NULL|NULL|1700003600.0|0"}},
        {"rejected without type or figures", R"({"status":"rejected"})",
         {rate_limit_warning(
              R"("utilization":0.0,"resets_at":null,"rate_limit_type":null,"scope_id":null,"used_percent":null,"remaining_percent":null,"window_duration_mins":null,"window_label":null,"credits_balance":null,"credits_unlimited":null,"plan_type":null,"warning":false,"rate_limit_status":"rejected","overage_status":null,"is_using_overage":null)"),
          R"(chat {"type":"quota_exhausted","session_id":"s1","reason":"usage_limit","source":"claude_rate_limit","provider_code":"rejected","message":"Claude Code rejected the request because the current usage limit was reached.","resets_at":null,"rate_limit_type":null,"during_turn":true})"},
         {},
         {"claude_code||usage|-1|NULL|NULL|NULL|0"}},
        {"a bare allowed status", R"({"status":"allowed","resetsAt":1700000000})", {}, {}, {}},
        {"an unknown status is not terminal", R"({"status":"paused","utilization":0.1})",
         {rate_limit_warning(
             R"("utilization":0.1,"resets_at":null,"rate_limit_type":null,"scope_id":null,"used_percent":10.0,"remaining_percent":90.0,"window_duration_mins":null,"window_label":null,"credits_balance":null,"credits_unlimited":null,"plan_type":null,"warning":false,"rate_limit_status":"paused","overage_status":null,"is_using_overage":null)")},
         {},
         {"claude_code||usage|-1|10.0|90.0|NULL|0"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto guard = db->lock().value();
            ASSERT_TRUE(guard.conn().execute_batch("DELETE FROM usage_windows; DELETE FROM account_usage_windows;"));
        }
        std::string line = std::string(R"({"type":"rate_limit_event","rate_limit_info":)") + c.info + "}";
        EXPECT_EQ(run.route({line}), c.events);
        EXPECT_EQ(rows("SELECT agent_id, window_type, resets_at FROM usage_windows"), c.windows);
        EXPECT_EQ(rows("SELECT agent_id, scope_id, window_type, window_duration_mins, used_percent, "
                       "remaining_percent, resets_at, warning FROM account_usage_windows"),
                  c.accounts);
    }
}

TEST(RateLimitReports, WithoutApplicationStateTheEventsStillGoOut) {
    stream_test::RouterRun run(nullptr, /*manage=*/false);
    auto events = run.route({R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected"}})"});
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(events[1].find("quota_exhausted") != std::string::npos);
}

}  // namespace
}  // namespace ravel::agents::claude_code
