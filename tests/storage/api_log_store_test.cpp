/*
 * Tests the store over the api_logs and sessions tables, each test on a database of its own. Rows
 * go in through plain SQL or insert_api_call and are read back as a listing, a cost summary, a
 * purge count or usage per agent. Tests that depend on age pass their own current time, which
 * fixes the cut-offs whatever the clock says.
 */
#include "storage/api_log_store.h"

#include <gtest/gtest.h>

#include "core/time_format.h"
#include "feature_tables_support.h"

namespace ravel::test {
namespace {

using namespace std::chrono;

struct ApiLogStoreTest : ::testing::Test {
    OpenedDatabase db;
    // Built on the connection that db opens, so it has to stay declared after db.
    ApiLogStore store{*db.db};

    // One logged call; unspecified columns take their defaults.
    void log(std::string const& id, std::string const& timestamp, std::string const& provider,
             std::string const& model, std::string const& feature, std::string const& billing, double cost,
             bool known, bool success = true, std::string const& error = "NULL") {
        // Values are pasted in unescaped, so none may contain a single quote. The error goes in
        // bare: pass NULL or a literal with its own quotes, such as 'boom' in quotes. The id is
        // used twice, the second time for the session, so call "5" belongs to session "s-5".
        db.sql(fmt::format(
            "INSERT INTO api_logs (id, timestamp, provider, model, session_id, feature, input_tokens, output_tokens, "
            "cost_usd, cost_usd_known, billing, success, error_message) VALUES ('{}', '{}', '{}', '{}', 's-{}', '{}', "
            "10, 20, {}, {}, '{}', {}, {})",
            id, timestamp, provider, model, id, feature, cost, known ? 1 : 0, billing, success ? 1 : 0, error));
    }
};

// An empty table gives zeros, empty lists and no oldest time, not an error.
TEST_F(ApiLogStoreTest, EmptyLog) {
    EXPECT_TRUE(store.list_api_logs().value().empty());
    auto s = store.get_api_cost_summary().value();
    EXPECT_EQ(s.total_cost, 0.0);
    EXPECT_EQ(s.total_calls, 0u);
    EXPECT_EQ(s.unpriced_calls, 0u);
    EXPECT_EQ(s.subscription_calls, 0u);
    EXPECT_TRUE(s.unpriced_models.empty());
    EXPECT_EQ(s.oldest_retained, std::nullopt);
    EXPECT_TRUE(s.by_provider.empty());
    EXPECT_TRUE(s.by_feature.empty());
    EXPECT_EQ(store.delete_old_api_logs(0).value(), 0u);
}

TEST_F(ApiLogStoreTest, SummaryCountsSubscriptionsAndUnpricedCallsApart) {
    log("1", "2026-01-01T00:00:00+00:00", "openai", "gpt", "digest", "api_key", 0.5, true);
    log("2", "2026-01-02T00:00:00+00:00", "openai", "gpt-x", "digest", "api_key", 0.0, false);
    log("3", "2026-01-03T00:00:00+00:00", "openai", "gpt-x", "chat", "api_key", 0.0, false);
    log("4", "2026-01-04T00:00:00+00:00", "anthropic", "claude", "chat", "subscription", 9.0, true, false, "'boom'");
    log("5", "2026-01-05T00:00:00+00:00", "anthropic", "claude", "chat", "api_key", 0.25, true);

    auto s = store.get_api_cost_summary().value();
    // 0.5 + 0.25: the 9.0 of the subscription call is left out, and the two unpriced calls add
    // nothing.
    EXPECT_DOUBLE_EQ(s.total_cost, 0.75);
    EXPECT_EQ(s.total_calls, 5u);
    EXPECT_EQ(s.unpriced_calls, 2u);
    EXPECT_EQ(s.subscription_calls, 1u);
    // Two calls used this model, but it is named once.
    EXPECT_EQ(s.unpriced_models, std::vector<std::string>{"gpt-x"});
    EXPECT_EQ(s.oldest_retained, "2026-01-01T00:00:00+00:00");
    ASSERT_EQ(s.by_provider.size(), 2u);
    // First although openai has more calls and a higher cost, so the groups aren't ranked by
    // spending.
    EXPECT_EQ(s.by_provider[0].key, "anthropic");
    EXPECT_DOUBLE_EQ(s.by_provider[0].cost, 0.25);
    // The subscription call counts as a call here even though its cost doesn't.
    EXPECT_EQ(s.by_provider[0].calls, 2u);
    EXPECT_EQ(s.by_provider[0].unpriced_calls, 0u);
    EXPECT_EQ(s.by_provider[1].key, "openai");
    EXPECT_EQ(s.by_provider[1].calls, 3u);
    EXPECT_EQ(s.by_provider[1].unpriced_calls, 2u);
    ASSERT_EQ(s.by_feature.size(), 2u);
    EXPECT_EQ(s.by_feature[0].key, "chat");
    EXPECT_EQ(s.by_feature[0].calls, 3u);
    EXPECT_EQ(s.by_feature[1].key, "digest");

    auto list = store.list_api_logs().value();
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0].id, "5");  // newest first
    EXPECT_EQ(list[1].id, "4");
    EXPECT_FALSE(list[1].success);
    EXPECT_EQ(list[1].error_message, "boom");
    EXPECT_EQ(list[0].error_message, std::nullopt);
    EXPECT_EQ(list[0].session_id, "s-5");
    EXPECT_EQ(list[0].input_tokens, 10u);
    EXPECT_EQ(list[0].output_tokens, 20u);
}

TEST_F(ApiLogStoreTest, ListingFailsOnATokenCountOutsideU32) {
    log("1", "2026-01-01T00:00:00+00:00", "openai", "gpt", "digest", "api_key", 0.5, true);
    // This is 2^32, one more than 32 unsigned bits can hold. SQLite's integers have 64 bits, so
    // the update succeeds and it is the listing that has to refuse the value instead of cutting it
    // to 0.
    db.sql("UPDATE api_logs SET input_tokens = 4294967296");
    auto list = store.list_api_logs();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "Database error: Row error: Integer 4294967296 out of range at index 5");
}

TEST_F(ApiLogStoreTest, PurgeByAge) {
    SystemTime now = sys_days{year{2026} / 3 / 1} + hours(12);
    // The two rows lie one day on either side of the 30-day cut-off used below.
    log("old", days_before_cutoff(now, 31), "p", "m", "f", "api_key", 0, false);
    log("recent", days_before_cutoff(now, 29), "p", "m", "f", "api_key", 0, false);
    EXPECT_EQ(store.delete_old_api_logs(30, now).value(), 1u);
    EXPECT_EQ(store.delete_old_api_logs(30, now).value(), 0u);
    // So many days reach back past year zero, where the cut-off is clamped, and no row is older
    // than that.
    EXPECT_EQ(store.delete_old_api_logs(std::numeric_limits<std::uint32_t>::max(), now).value(), 0u);
    // With zero days the cut-off is the given time itself, so the remaining row goes too.
    EXPECT_EQ(store.delete_old_api_logs(0, now + seconds(1)).value(), 1u);
}

TEST(ApiLogCutoff, FormsTheRfc3339TextAndClampsToYearZero) {
    struct Case {
        SystemTime now;
        std::int64_t days;
        std::string want;
    };
    SystemTime base = sys_days{year{2026} / 3 / 10};
    // Negative days count as zero, and a fraction of a second is written only when there is one.
    // Ten days before 10 March 2026 is 28 February. 1 January of year 0 lies 740'050 days before
    // the base: 740'049 gives 2 January, while 740'051 would fall in the year before and is
    // clamped, as is the largest count, which must not overflow.
    Case const cases[] = {
        {base, 0, "2026-03-10T00:00:00+00:00"},
        {base, -5, "2026-03-10T00:00:00+00:00"},
        {base + milliseconds(250), 10, "2026-02-28T00:00:00.250+00:00"},
        {base, 740'051, "0000-01-01T00:00:00+00:00"},
        {base, 740'049, "0000-01-02T00:00:00+00:00"},
        {base, std::numeric_limits<std::int64_t>::max(), "0000-01-01T00:00:00+00:00"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(days_before_cutoff(c.now, c.days), c.want);
    }
    // Within range the cut-off is a plain subtraction in the same text form as rfc3339_utc.
    EXPECT_EQ(days_before_cutoff(base + seconds(7), 3), rfc3339_utc(base + seconds(7) - days(3)));
}

TEST_F(ApiLogStoreTest, AgentUsageCountsSessionsSinceTheCutoff) {
    SystemTime now = sys_days{year{2026} / 3 / 1};
    auto session = [&](std::string const& id, std::string const& agent, std::string const& created) {
        db.sql(fmt::format("INSERT INTO sessions (id, agent_id, name, project_path, status, created_at) VALUES "
                           "('{}', '{}', 'n', '/p', 'stopped', '{}')",
                           id, agent, created));
    };
    session("a", "codex", days_before_cutoff(now, 1));
    session("b", "claude_code", days_before_cutoff(now, 2));
    session("c", "claude_code", days_before_cutoff(now, 3));
    session("d", "claude_code", days_before_cutoff(now, 10));
    // Created at the very time the query takes as now.
    session("e", "codex", rfc3339_utc(now));

    auto rows = store.agent_usage_breakdown(3, now).value();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].agent_id, "claude_code");
    // Sessions b and c, two and three days old, count; d at ten days doesn't.
    EXPECT_EQ(rows[0].session_count, 2u);  // the cut-off itself counts
    EXPECT_EQ(rows[1].agent_id, "codex");
    EXPECT_EQ(rows[1].session_count, 2u);

    // Negative days count as zero, so the cut-off is now and only session e, created at that
    // moment, is left.
    auto today = store.agent_usage_breakdown(-5, now).value();
    ASSERT_EQ(today.size(), 1u);
    EXPECT_EQ(today[0].agent_id, "codex");
    // The clamped cut-off takes in all five sessions, which still belong to two agents.
    EXPECT_EQ(store.agent_usage_breakdown(std::numeric_limits<std::int64_t>::max(), now).value().size(), 2u);
}

}  // namespace
}  // namespace ravel::test

namespace ravel::test {
namespace {

TEST(InsertApiCall, WritesOneRowWithTheSessionAsCorrelation) {
    OpenedDatabase db;
    ApiCallRecord ok;
    ok.id = "a";
    ok.timestamp = "2026-01-01T00:00:00+00:00";
    ok.provider = "openai";
    ok.model = "gpt-5.4";
    ok.session_id = "s1";
    ok.input_tokens = 10;
    ok.output_tokens = 20;
    ok.cost_usd = 0.5;
    ok.cost_usd_known = true;
    // Copies the first record, so the two rows differ only in the id and in what belongs to the
    // failure.
    ApiCallRecord failed = ok;
    failed.id = "b";
    failed.outcome = "error";
    failed.error_message = "OpenAI request failed: x";
    failed.http_status = 503;
    ASSERT_TRUE(insert_api_call(*db.db, ok));
    ASSERT_TRUE(insert_api_call(*db.db, failed));
    // The record's correlation, feature and billing were not set: the correlation comes from the
    // session id, the others from defaults. The success column follows the outcome, 1 for ok and 0
    // for error, and values left unset are stored as NULL.
    EXPECT_EQ(db.query("SELECT id, session_id, correlation_kind, correlation_id, feature, outcome, billing, success, "
                       "pricing_source, latency_ms, http_status, request_id, error_message FROM api_logs ORDER BY id"),
              (std::vector<std::string>{
                  "'a'|'s1'|'session'|'s1'|'unknown'|'ok'|'api_key'|1|NULL|NULL|NULL|NULL|NULL",
                  "'b'|'s1'|'session'|'s1'|'unknown'|'error'|'api_key'|0|NULL|NULL|503|NULL|'OpenAI request failed: x'"}));
    // The same id a second time is an error for the caller, with the store's own prefix before the
    // cause.
    auto duplicate = insert_api_call(*db.db, ok);
    ASSERT_FALSE(duplicate);
    EXPECT_TRUE(duplicate.error().message().starts_with("Database error: Insert api_log failed: ")) << duplicate.error().message();
}

}  // namespace
}  // namespace ravel::test
