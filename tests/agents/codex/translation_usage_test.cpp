/*
 * Checks token usage reports and account rate limits, both of which combine a notification with
 * state kept from earlier calls. Usage takes its counts from "last", adds running totals from
 * "total", and prefers a context window already recorded in the state. Rate limits arrive as
 * sparse patches that are merged into a snapshot per limitId, from which one warning per window
 * and sometimes a quota event are made. The final test calls the merge and the number formatting
 * directly.
 */
#include <gtest/gtest.h>

#include "agents/codex/translation_harness.h"
#include "agents/codex/translation_values.h"

namespace ravel::agents::codex {
namespace {

TEST(CodexTokenUsage, LastCountsWithTheRecordedWindowFirst) {
    TwoWayTranslator t;
    // Running totals alone are not enough: without "last" there is no event.
    EXPECT_TRUE(t.run("thread/tokenUsage/updated", json_of(R"j({"tokenUsage":{"total":{"inputTokens":5}}})j")).empty());
    EXPECT_TRUE(t.run("thread/tokenUsage/updated", json_of(R"j({"other":1})j")).empty());

    auto only_last = t.run("thread/tokenUsage/updated", json_of(R"j({"tokenUsage":{"last":{"inputTokens":10}}})j"));
    ASSERT_EQ(only_last.size(), 1u);
    // Compared as text, so the order of the keys is fixed too, and counts that were not reported
    // must be written as null, not left out.
    EXPECT_EQ(dump_json(only_last[0]["usage"]),
              R"j({"input_tokens":10,"output_tokens":null,"cache_creation_input_tokens":null,"cache_read_input_tokens":null,"service_tier":null,"server_tool_use":null})j");

    // The totals contain two unusable counts, -3 and 9.5. Cumulative fields for these are left
    // out, unlike the basic counts, which would be null.
    Json const full = json_of(R"j({"tokenUsage":{"modelContextWindow":128000,
        "last":{"inputTokens":10,"outputTokens":2,"cachedInputTokens":4,"reasoningOutputTokens":1,"totalTokens":12},
        "total":{"inputTokens":100,"outputTokens":-3,"reasoningOutputTokens":9.5,"totalTokens":103}}})j");
    auto reported = t.run("thread/tokenUsage/updated", full);
    Json const usage = reported.at(0)["usage"];
    EXPECT_EQ(usage["model_context_window"], 128000);
    EXPECT_EQ(usage["cache_read_input_tokens"], 4);
    EXPECT_EQ(usage["reasoning_output_tokens"], 1);
    EXPECT_EQ(usage["cumulative_input_tokens"], 100);
    EXPECT_FALSE(usage.contains("cumulative_output_tokens"));
    EXPECT_FALSE(usage.contains("cumulative_reasoning_output_tokens"));

    // Every state in the harness is given the window, so that all its paths agree. The recorded
    // 200000 then wins over the 128000 in the same notification.
    t.each_state([](ThreadState& s) { s.set_model_context_window(200000); });
    EXPECT_EQ(t.run("thread/tokenUsage/updated", full).at(0)["usage"]["model_context_window"], 200000);
}

TEST(CodexTokenUsage, OnlyTheOwnThread) {
    TwoWayTranslator t;
    t.run("thread/started", {{"thread", {{"id", "root"}}}});
    Json const last = json_of(R"j({"tokenUsage":{"last":{"inputTokens":1}}})j");
    EXPECT_TRUE(t.run("thread/tokenUsage/updated", last).empty());  // no threadId: not owned
    // A copy, so that last itself stays without a threadId; only the thread differs between the
    // three calls.
    Json own = last;
    own["threadId"] = "root";
    EXPECT_EQ(t.run("thread/tokenUsage/updated", own).size(), 1u);
    own["threadId"] = "child";
    EXPECT_TRUE(t.run("thread/tokenUsage/updated", own).empty());
}

// The warnings of a patch, as (window, used percent, warning) triples.
std::vector<std::tuple<std::string, double, bool>> windows_of(std::vector<Json> const& events) {
    std::vector<std::tuple<std::string, double, bool>> out;
    // Events of other types, such as quota_exhausted, are passed over. A warning must hold all
    // three values with the right types, as get throws otherwise.
    for (Json const& e : events)
        if (e["type"] == "rate_limit_warning")
            out.emplace_back(e["rate_limit_type"].get<std::string>(), e["used_percent"].get<double>(),
                             e["warning"].get<bool>());
    return out;
}

TEST(CodexRateLimits, SparsePatchesMergeIntoOneSnapshotPerLimit) {
    // All patches go to this one translator, and each is merged into what the earlier ones left,
    // so their order decides the results.
    TwoWayTranslator t;
    using W = std::vector<std::tuple<std::string, double, bool>>;
    auto patch = [&](char const* rate_limits) {
        return t.run("account/rateLimits/updated", {{"rateLimits", json_of(rate_limits)}});
    };
    auto first = patch(R"j({"limitId":"codex","limitName":"Codex","planType":"plus",
                           "primary":{"usedPercent":85,"windowDurationMins":300,"resetsAt":1700000000}})j");
    ASSERT_EQ(first.size(), 1u);
    // 85 percent used is given both as the fraction 0.85 and as 100 - 85 = 15 percent remaining.
    EXPECT_EQ(first[0]["utilization"], 0.85);
    EXPECT_EQ(first[0]["remaining_percent"], 15.0);
    EXPECT_EQ(first[0]["scope_id"], "codex");
    EXPECT_EQ(first[0]["window_label"], "Codex");
    EXPECT_EQ(first[0]["plan_type"], "plus");
    EXPECT_EQ(first[0]["window_duration_mins"], 300);
    EXPECT_EQ(first[0]["resets_at"], 1700000000.0);
    // Null because no reached limit was reported; using much of a window does not make it
    // "rejected".
    EXPECT_TRUE(first[0]["rate_limit_status"].is_null());

    // " codex " is trimmed and finds the same snapshot. The null for primary removes that window,
    // so only secondary is reported, here and in the next patches.
    EXPECT_EQ(windows_of(patch(R"j({"limitId":" codex ","secondary":{"usedPercent":10},"primary":null})j")),
              (W{{"secondary", 10, false}}));
    // Without a limitId the patch goes to the only limit known so far. The percentage is held
    // between 0 and 100: 120 becomes 100 here, and -5 becomes 0 in the next patch.
    EXPECT_EQ(windows_of(patch(R"j({"secondary":{"usedPercent":120}})j")), (W{{"secondary", 100, true}}));
    EXPECT_EQ(windows_of(patch(R"j({"limitId":"codex","planType":null,"secondary":{"usedPercent":-5,"resetsAt":null}})j")),
              (W{{"secondary", 0, false}}));
    // planType null kept the known plan.
    EXPECT_EQ(patch(R"j({"limitId":"codex"})j").at(0)["plan_type"], "plus");

    // A second limit makes a patch without limitId ambiguous: reported as it
    // came, and without a limitId of its own it has no windows.
    EXPECT_EQ(windows_of(patch(R"j({"limitId":"other","primary":{"usedPercent":50}})j")), (W{{"primary", 50, false}}));
    EXPECT_TRUE(patch(R"j({"primary":{"usedPercent":99}})j").empty());
    // rateLimits must be an object; a string is ignored.
    EXPECT_TRUE(t.run("account/rateLimits/updated", {{"rateLimits", "nope"}}).empty());
}

TEST(CodexRateLimits, ReachedLimitsMarkWindowsAndReportQuota) {
    struct Case {
        char const* reached;
        char const* reason;  // nullptr: no quota event
    };
    for (Case c : {Case{"rate_limit_reached", "usage_limit"}, Case{"workspace_owner_credits_depleted", "credits_depleted"},
                   Case{"workspace_member_credits_depleted", "credits_depleted"},
                   Case{"workspace_owner_usage_limit_reached", "usage_limit"},
                   Case{"workspace_member_usage_limit_reached", "usage_limit"}, Case{"something_else", nullptr}}) {
        SCOPED_TRACE(c.reached);
        TwoWayTranslator t;
        Json patch = json_of(R"j({"limitId":"codex","primary":{"usedPercent":20},"secondary":{"usedPercent":30,"resetsAt":99},
                               "credits":{"balance":12.5,"unlimited":false}})j");
        // The patch is the same in every round apart from this value, so differences in the events
        // come from it alone.
        patch["rateLimitReachedType"] = c.reached;
        auto events = t.run("account/rateLimits/updated", {{"rateLimits", patch}});
        // Two windows always give two warnings; the quota event comes third and only for a value
        // with a known reason. The count is asserted because events[2] is read below.
        ASSERT_EQ(events.size(), c.reason ? 3u : 2u);
        // Both windows are marked although just 20 and 30 percent are used: a reached limit
        // overrides the percentage, and even "something_else" counts as reached.
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(events[i]["warning"], true);
            EXPECT_EQ(events[i]["rate_limit_status"], "rejected");
            // The balance arrives as the number 12.5 and is reported as text.
            EXPECT_EQ(events[i]["credits_balance"], "12.5");
            EXPECT_EQ(events[i]["credits_unlimited"], false);
        }
        if (!c.reason) continue;
        EXPECT_EQ(events[2]["type"], "quota_exhausted");
        EXPECT_EQ(events[2]["reason"], c.reason);
        EXPECT_EQ(events[2]["source"], "codex_rate_limits");
        EXPECT_EQ(events[2]["provider_code"], c.reached);
        EXPECT_EQ(events[2]["rate_limit_type"], c.reached);
        EXPECT_EQ(events[2]["message"], std::string("Codex account limit reached: ") + c.reached);
        EXPECT_EQ(events[2]["resets_at"], 99.0);  // the primary window has none
        EXPECT_EQ(events[2]["during_turn"], true);
    }
}

TEST(CodexRateLimits, MergeAndValueText) {
    Json target = json_of(R"j({"primary":{"usedPercent":5,"resetsAt":1},"planType":"plus","rateLimitReachedType":"x"})j");
    // Null does not mean the same for each key. For resetsAt and planType it keeps the old values,
    // 1 and "plus"; for rateLimitReachedType it clears "x", and for credits it is stored. The
    // usedPercent of 7 replaces 5 without losing the rest of the window.
    merge_sparse_rate_limit_value(target, json_of(R"j({"primary":{"usedPercent":7,"resetsAt":null},"rateLimitReachedType":null,
                                                    "credits":null,"planType":null})j"),
                                  std::nullopt);
    // The text comparison also fixes the order: known keys keep their places and the new credits
    // key goes last.
    EXPECT_EQ(dump_json(target),
              R"j({"primary":{"usedPercent":7,"resetsAt":1},"planType":"plus","rateLimitReachedType":null,"credits":null})j");
    // A null under the key primary is stored even one level down, and its neighbour "a" stays.
    Json nested = json_of(R"j({"w":{"a":1}})j");
    merge_sparse_rate_limit_value(nested, json_of(R"j({"w":{"primary":null}})j"), std::nullopt);
    EXPECT_EQ(dump_json(nested), R"j({"w":{"a":1,"primary":null}})j");
    Json scalar = 1;
    // A null merged over a plain value leaves the value as it is.
    merge_sparse_rate_limit_value(scalar, Json(), std::nullopt);
    EXPECT_EQ(scalar, 1);

    EXPECT_EQ(value_to_string(Json(12.5)), "12.5");
    EXPECT_EQ(value_to_string(Json(7)), "7");
    // Large numbers are written out in full digits, with no exponent.
    EXPECT_EQ(value_to_string(Json(1e21)), "1000000000000000000000");
    EXPECT_EQ(value_to_string(Json("x")), "x");
    // Only numbers and strings were given a text above; a boolean has none and yields an empty
    // optional.
    EXPECT_EQ(value_to_string(Json(true)), std::nullopt);
}

}  // namespace
}  // namespace ravel::agents::codex
