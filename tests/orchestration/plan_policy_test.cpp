/*
 * Checks how a plan's policy is resolved from its definition and how token, cost and time
 * estimates are added up over nodes and waves. The policy table turns each outcome, good or bad,
 * into one string, so a case is just an input text and an expected text. The estimate tests build
 * nodes with estimate_node, group them by hand-written waves and compare the totals exactly,
 * including which totals become unknown when an input is absent. The last test covers reading a
 * single node's estimate as a 64-bit integer.
 */
#include <gtest/gtest.h>

#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/plan_policy.h"

namespace ravel::orchestration {
namespace {

constexpr std::string_view kPolicyRefusal = "Database error: Invalid orchestration request: ";

// A null pointer leaves the "policy" key out, while the text "null" stores a JSON null under it;
// the table needs both. Success is dumped as text, so key order and number form are compared along
// with the values.
std::string policy_outcome(char const* policy) {
    Json definition = Json::object();
    if (policy) definition["policy"] = Json::parse(policy);
    auto r = v2_resolved_policy(definition);
    return r ? dump_json(*r) : r.error().message();
}

TEST(V2ResolvedPolicy, DefaultsBoundsAndRefusals) {
    std::string const defaults =
        R"({"autonomy":"guarded","maxConcurrency":3,"allowedAgents":null,)"
        R"("preferredAgents":["claude_code","codex","opencode","grok"],"allowSharedWriters":false,)"
        R"("requireVerificationForWrites":true,"requireMergeApproval":true,)"
        R"("defaultRetry":{"maxAttempts":2,"backoffMs":1000,"backoff":"exponential"},"defaultTimeoutMs":1800000})";
    // Replaces the first match in the defaults and leaves the rest alone. The searched text must
    // occur there: otherwise find returns npos and replace throws.
    auto with = [&](std::string_view from, std::string_view to) {
        std::string s = defaults;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    auto refused = [](std::string_view m) { return std::string(kPolicyRefusal) + std::string(m); };
    struct Case {
        char const* policy;  // null: no policy key
        // Either the complete policy as compact JSON or the complete error message, prefix
        // included.
        std::string want;
    };
    // Types are not treated alike: autonomy and backoff of another type fall back to the default
    // and only a wrong string is refused, while null or 3.0 for maxConcurrency is refused. Limits
    // are inclusive, so 1000 and 86400000 pass for the time-out and 999 and 86400001 do not. An
    // empty preferredAgents is kept but an empty allowedAgents is refused. With two faults at
    // once, supervised without merge approval is reported before the shared writers.
    Case const cases[] = {
        {nullptr, defaults},
        {"null", defaults},
        {"[]", refused("V2 definition field policy must be an object")},
        {R"({"autonomy": 7})", defaults},
        {R"({"autonomy": null})", defaults},
        {R"({"autonomy": "Supervised"})", refused("V2 policy autonomy is invalid")},
        {R"({"maxConcurrency": 64})", with("\"maxConcurrency\":3", "\"maxConcurrency\":64")},
        {R"({"maxConcurrency": 0})", refused("V2 policy maxConcurrency must be between 1 and 64")},
        {R"({"maxConcurrency": 65})", refused("V2 policy maxConcurrency must be between 1 and 64")},
        {R"({"maxConcurrency": 3.0})", refused("V2 policy maxConcurrency must be between 1 and 64")},
        {R"({"maxConcurrency": -1})", refused("V2 policy maxConcurrency must be between 1 and 64")},
        {R"({"maxConcurrency": null})", refused("V2 policy maxConcurrency must be between 1 and 64")},
        {R"({"allowedAgents": ["codex", "grok", "codex"]})",
         with("\"allowedAgents\":null", "\"allowedAgents\":[\"codex\",\"grok\"]")},
        {R"({"allowedAgents": []})", refused("V2 policy allowedAgents cannot be empty")},
        {R"({"allowedAgents": "codex"})", refused("V2 policy allowedAgents must be an array")},
        {R"({"allowedAgents": ["gemini"]})", refused("V2 policy allowedAgents has an invalid agent")},
        {R"({"preferredAgents": []})",
         with(R"("preferredAgents":["claude_code","codex","opencode","grok"])", R"("preferredAgents":[])")},
        {R"({"preferredAgents": ["claude_code", 5]})", refused("V2 policy preferredAgents has an invalid agent")},
        {R"({"defaultRetry": {}})", defaults},
        {R"({"defaultRetry": 3})", refused("V2 policy defaultRetry must be an object")},
        {R"({"defaultRetry": {"maxAttempts": 20}})", with("\"maxAttempts\":2", "\"maxAttempts\":20")},
        {R"({"defaultRetry": {"maxAttempts": 21}})", refused("V2 policy defaultRetry.maxAttempts is invalid")},
        {R"({"defaultRetry": {"maxAttempts": 0}})", refused("V2 policy defaultRetry.maxAttempts is invalid")},
        {R"({"defaultRetry": {"maxAttempts": null}})", refused("V2 policy defaultRetry.maxAttempts is invalid")},
        {R"({"defaultRetry": {"backoffMs": 0}})", with("\"backoffMs\":1000", "\"backoffMs\":0")},
        {R"({"defaultRetry": {"backoffMs": 1.5}})", refused("V2 policy defaultRetry.backoffMs is invalid")},
        {R"({"defaultRetry": {"backoff": "linear"}})", refused("V2 policy defaultRetry.backoff is invalid")},
        {R"({"defaultRetry": {"backoff": 5}})", defaults},
        {R"({"defaultTimeoutMs": 1000})", with("1800000", "1000")},
        {R"({"defaultTimeoutMs": 86400000})", with("1800000", "86400000")},
        {R"({"defaultTimeoutMs": 999})", refused("V2 policy defaultTimeoutMs is invalid")},
        {R"({"defaultTimeoutMs": 86400001})", refused("V2 policy defaultTimeoutMs is invalid")},
        {R"({"allowSharedWriters": "yes"})", refused("V2 policy allowSharedWriters must be boolean")},
        {R"({"requireMergeApproval": null})", refused("V2 policy requireMergeApproval must be boolean")},
        {R"({"autonomy": "supervised", "requireMergeApproval": false, "allowSharedWriters": true})",
         refused("V2 supervised policy must require merge approval")},
        {R"({"autonomy": "autonomous", "allowSharedWriters": true})",
         refused("V2 shared writers require supervised autonomy")},
        {R"({"allowSharedWriters": true})", refused("V2 shared writers require supervised autonomy")},
        {R"({"autonomy": "supervised", "allowSharedWriters": true})",
         R"({"autonomy":"supervised","maxConcurrency":3,"allowedAgents":null,)"
         R"("preferredAgents":["claude_code","codex","opencode","grok"],"allowSharedWriters":true,)"
         R"("requireVerificationForWrites":true,"requireMergeApproval":true,)"
         R"("defaultRetry":{"maxAttempts":2,"backoffMs":1000,"backoff":"exponential"},"defaultTimeoutMs":1800000})"},
    };
    for (auto const& c : cases) {
        // The fallback text is needed because the first case has a null pointer, which cannot be
        // streamed as a string.
        SCOPED_TRACE(c.policy ? c.policy : "(no policy)");
        EXPECT_EQ(policy_outcome(c.policy), c.want);
    }
    // A definition that is not an object has no policy.
    EXPECT_EQ(dump_json(v2_resolved_policy(Json::array()).value()), defaults);
    // The resolved numbers are integers, never floats.
    auto resolved = v2_resolved_policy(Json::object()).value();
    EXPECT_TRUE(json_equal(resolved["maxConcurrency"], Json::parse("3")));
}

// A resolved node with the estimate inputs the native estimate reads.
Json estimate_node(char const* id, std::optional<double> input, std::optional<double> output,
                   std::optional<double> duration, Json attempts, bool routed = true) {
    // An absent optional leaves its key out, which is not the same as storing null. `attempts`
    // arrives as Json so that a caller can pass the integer 2 or the float 2.0 and have the
    // difference survive.
    Json node = Json::object();
    node["id"] = id;
    node["estimate"] = Json::object();
    if (input) node["estimate"]["inputTokens"] = *input;
    if (output) node["estimate"]["outputTokens"] = *output;
    if (duration) node["estimate"]["durationMs"] = *duration;
    node["retry"] = Json{{"maxAttempts", attempts}};
    // An unrouted node gets a null executor and therefore no prices; a routed one costs 3 per
    // million input tokens and 15 per million output tokens.
    node["executor"] = routed ? Json{{"inputUsdPerMillionTokens", 3}, {"outputUsdPerMillionTokens", 15}} : Json();
    return node;
}

TEST(V2PlanEstimate, TokensCostAndDuration) {
    // The gate has neither token figures nor a route, and the totals below stay known all the
    // same: token figures are not demanded of an unrouted node.
    Json gate = estimate_node("g", std::nullopt, std::nullopt, 50.0, 3, false);
    Json nodes = Json::array({estimate_node("a", 1000, 500, 100.0, 2), estimate_node("b", 3000, 0, 300.0, 1), gate});
    Json waves = Json::parse(R"([{"index": 0, "nodeIds": ["a", "b"]}, {"index": 1, "nodeIds": ["g"]}])");
    auto e = v2_expected_plan_estimate(nodes, waves).value();
    EXPECT_EQ(e.expected_input_tokens, 4000.0);
    // Maximums multiply each node by its attempts: 1000×2 + 3000×1 = 5000, against 1000 + 3000 =
    // 4000 expected.
    EXPECT_EQ(e.maximum_input_tokens, 5000.0);
    // Nodes of one wave overlap and waves follow each other, so the slowest node of each wave
    // counts: max(100, 300) + 50 = 350.
    EXPECT_EQ(e.expected_duration_ms, 350.0);
    EXPECT_EQ(e.maximum_duration_ms, 450.0);  // max(100×2, 300×1) + 50×3
    // (3×1000 + 15×500) / 1e6 = 0.0105 for a, (3×3000) / 1e6 for b.
    EXPECT_EQ(e.expected_cost_usd, (3.0 * 1000 + 15.0 * 500) / 1e6 + (3.0 * 3000 + 15.0 * 0) / 1e6);

    Json one = Json::array({estimate_node("a", 1000, 500, 100.0, 2)});
    Json one_wave = Json::parse(R"([{"index": 0, "nodeIds": ["a"]}])");
    auto single = v2_expected_plan_estimate(one, one_wave).value();
    EXPECT_EQ(single.expected_cost_usd, 0.0105);
    // Two attempts double the cost of the single node: 0.0105 × 2.
    EXPECT_EQ(single.maximum_cost_usd, 0.021);

    // One routed node without input tokens: input and cost unknown, output kept.
    Json partial = nodes;
    partial[1]["estimate"].erase("inputTokens");
    auto p = v2_expected_plan_estimate(partial, waves).value();
    EXPECT_FALSE(p.expected_input_tokens);
    EXPECT_FALSE(p.maximum_cost_usd);
    EXPECT_EQ(p.expected_output_tokens, 500.0);

    // A null price: cost unknown, tokens known.
    Json unpriced = nodes;
    unpriced[0]["executor"]["inputUsdPerMillionTokens"] = nullptr;
    auto u = v2_expected_plan_estimate(unpriced, waves).value();
    EXPECT_FALSE(u.expected_cost_usd);
    EXPECT_EQ(u.expected_input_tokens, 4000.0);

    // A gate without a duration: both durations unknown and the waves unread.
    Json no_duration = nodes;
    no_duration[2]["estimate"].erase("durationMs");
    // A numeric id in nodeIds is refused in the next test, so getting a result here shows that the
    // waves were not looked at.
    auto d = v2_expected_plan_estimate(no_duration, Json::parse(R"([{"nodeIds": [5]}])")).value();
    EXPECT_FALSE(d.expected_duration_ms);
    EXPECT_FALSE(d.maximum_duration_ms);

    // -0.0 counts as zero; a figure given as text counts as missing.
    Json odd = Json::array({estimate_node("a", -0.0, 1, 0.0, 1)});
    odd[0]["estimate"]["durationMs"] = "10";
    auto o = v2_expected_plan_estimate(odd, one_wave).value();
    EXPECT_EQ(o.expected_input_tokens, 0.0);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign needs this separate check.
    EXPECT_FALSE(std::signbit(*o.expected_input_tokens));
    EXPECT_FALSE(o.expected_duration_ms);
}

TEST(V2PlanEstimate, Refusals) {
    std::string const prefix(kPolicyRefusal);
    Json waves = Json::parse(R"([{"index": 0, "nodeIds": ["a"]}])");
    struct Case {
        Json nodes;
        Json waves;
        std::string want;
    };
    Json float_attempts = Json::array({estimate_node("a", 1000, 500, 100.0, 2.0)});
    // Each figure fits a double alone, but 1.7e308 + 1.7e308 exceeds the largest finite value,
    // about 1.8e308, and the sum becomes infinite.
    Json huge = Json::array({estimate_node("a", 1.7e308, 1, 1.0, 1), estimate_node("b", 1.7e308, 1, 1.0, 1)});
    huge[1]["id"] = "b";
    Json cost_overflow = Json::array({estimate_node("a", 1.0e308, 1, 1.0, 1)});
    // The token total of 1.0e308 is still finite, so the token check passes and the product with
    // this price is what overflows. The duration is erased to keep times out of the case.
    cost_overflow[0]["executor"]["inputUsdPerMillionTokens"] = 1.0e300;
    cost_overflow[0]["estimate"].erase("durationMs");
    // A single blank counts as an empty id.
    Json nameless = Json::array({estimate_node(" ", 1, 1, 1.0, 1)});
    // The last three cases break the wave list in turn: no nodeIds at all, an id that is not a
    // string, and an id that no node has. Their node is valid, which leaves the wave as the sole
    // cause.
    Case const cases[] = {
        {float_attempts, waves, prefix + "V2 plan estimate found invalid retry attempts"},
        {huge, waves, prefix + "V2 aggregate plan estimate is not finite"},
        {cost_overflow, waves, prefix + "V2 aggregate cost estimate is not finite"},
        {nameless, waves, prefix + "V2 plan field id must be a non-empty string"},
        {Json::array({estimate_node("a", 1, 1, 1.0, 1)}), Json::parse(R"([{"index": 0}])"),
         prefix + "V2 plan field nodeIds must be an array"},
        {Json::array({estimate_node("a", 1, 1, 1.0, 1)}), Json::parse(R"([{"nodeIds": [1]}])"),
         prefix + "V2 estimate wave contains a non-string node id"},
        {Json::array({estimate_node("a", 1, 1, 1.0, 1)}), Json::parse(R"([{"nodeIds": ["z"]}])"),
         prefix + "V2 estimate wave references an unknown node"},
    };
    for (auto const& c : cases) {
        auto r = v2_expected_plan_estimate(c.nodes, c.waves);
        EXPECT_EQ(r ? std::string("ok") : r.error().message(), c.want);
    }
}

TEST(V2NodeEstimate, DurableIntegers) {
    // The node has no id of its own; "build" is passed separately and serves to name the node in
    // the message.
    auto read = [](char const* estimate) {
        Json node = Json::object();
        node["estimate"] = Json::parse(estimate);
        auto r = v2_node_estimate_i64(node, "inputTokens", "build");
        return r ? std::to_string(*r) : r.error().message();
    };
    std::string const refusal =
        std::string(kPolicyRefusal) + "V2 node build has no durable non-negative inputTokens estimate";
    EXPECT_EQ(read(R"({"inputTokens": 1200})"), "1200");
    // One refusal covers a float with a whole value, a negative number, a missing key, text, and
    // 9223372036854775808, which is one more than a signed 64-bit integer can hold.
    for (char const* bad : {R"({"inputTokens": 1200.0})", R"({"inputTokens": -1})", R"({})",
                            R"({"inputTokens": 9223372036854775808})", R"({"inputTokens": "1"})"})
        EXPECT_EQ(read(bad), refusal) << bad;
}

}  // namespace
}  // namespace ravel::orchestration
