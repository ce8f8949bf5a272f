/*
 * Turns a definition's policy into a complete object, computes a plan's expected and maximum
 * totals, and reads single node figures as durable integers. The policy path fills in defaults
 * member by member, refuses values outside their range, then checks combinations of settings. The
 * estimate path sums tokens first, then duration over the waves, then cost, and leaves a figure
 * empty when an input it needs is absent. Maximum figures multiply a node's figure by its retry
 * attempts. Sums run in array order because floating-point addition depends on order and the plan
 * validator compares the results bit for bit.
 */
#include "orchestration/plan_policy.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "core/text.h"
#include "json/json.h"
#include "orchestration/plan_json.h"
#include "orchestration/values.h"

namespace ravel::orchestration {

namespace {

// A present value that must be a JSON integer within [low, high].
std::optional<std::uint64_t> integer_within(Json const& value, std::uint64_t low, std::uint64_t high) {
    // Both bounds are inclusive: with 1 and 64, the value 64 passes and 65 gives none. A wrong
    // kind, such as null or the float 3.0, gives the same empty result, so callers use one message
    // for both cases.
    auto v = json_non_negative_integer(value);
    if (!v || *v < low || *v > high) return std::nullopt;
    return v;
}

// The estimate figure "/estimate/{key}": a finite number of zero or more.
std::optional<double> estimate_figure(Json const& node, std::string_view key) {
    Json const* estimate = json_member(node, "estimate");
    Json const* value = estimate ? json_member(*estimate, key) : nullptr;
    if (!value || !v2_finite_non_negative(*value)) return std::nullopt;
    double d = value->get<double>();
    // Negative zero passes the check above, since -0.0 >= 0.0 holds. It is replaced by plain zero
    // here so that the sign bit cannot reach the totals, which are later compared by bit pattern.
    return d == 0.0 ? 0.0 : d;
}

// A null, negative or non-finite price reads the same as an absent one. The cost loop then treats
// the whole plan's cost as unknown instead of counting that node as free.
std::optional<double> usable_price(Json const& executor, std::string_view key) {
    Json const* value = json_member(executor, key);
    if (!value || !v2_finite_non_negative(*value)) return std::nullopt;
    double d = value->get<double>();
    return d == 0.0 ? 0.0 : d;
}

// There is no default here: an absent or non-integer maxAttempts is an error. The count comes back
// as a double because it is only used as a factor on double figures.
Result<double> attempt_count(Json const& node) {
    Json const* retry = json_member(node, "retry");
    Json const* count = retry ? json_member(*retry, "maxAttempts") : nullptr;
    auto v = count ? json_non_negative_integer(*count) : std::nullopt;
    if (!v) return std::unexpected(invalid_input("V2 plan estimate found invalid retry attempts"));
    return static_cast<double>(*v);
}

// A null executor counts as none, which is how coordinator nodes appear in a resolved plan. Any
// other value counts as an executor, so its token figures become necessary.
bool has_executor_member(Json const& node) {
    Json const* executor = json_member(node, "executor");
    return executor && !executor->is_null();
}

// Both members are set together or left empty together; token_totals has no path that knows one
// without the other.
struct TokenTotals {
    std::optional<double> expected;
    std::optional<double> maximum;
};

// The estimate's token totals for one token key.
Result<TokenTotals> token_totals(Json const& nodes, std::string_view key) {
    // One executor node without the figure makes both totals unknown, and this returns before any
    // attempt count is read. Nodes without an executor may lack the figure and add zero below.
    for (auto const& node : nodes)
        if (has_executor_member(node) && !estimate_figure(node, key)) return TokenTotals{};
    double expected = 0.0;
    for (auto const& node : nodes) {
        expected += estimate_figure(node, key).value_or(0.0);
        // Finite figures can still overflow to infinity when added, so the running sum is tested
        // after each addition and not only once per input.
        if (!std::isfinite(expected)) return std::unexpected(invalid_input("V2 aggregate plan estimate is not finite"));
    }
    double maximum = 0.0;
    for (auto const& node : nodes) {
        // The attempt count is read even for nodes that add zero tokens, so a bad retry fails the
        // estimate wherever it stands. With 1000 tokens at 2 attempts and 500 at 3, expected is
        // 1500 and maximum is 2000 + 1500 = 3500.
        double count = TRY(attempt_count(node));
        maximum += estimate_figure(node, key).value_or(0.0) * count;
        if (!std::isfinite(maximum)) return std::unexpected(invalid_input("V2 aggregate plan estimate is not finite"));
    }
    return TokenTotals{expected, maximum};
}

}  // namespace

bool v2_finite_non_negative(Json const& value) {
    if (!value.is_number()) return false;
    double d = value.get<double>();
    return std::isfinite(d) && d >= 0.0;
}

Result<Json> v2_unique_agent_array(Json const* authored, std::string_view key,
                                   std::optional<std::span<std::string_view const>> fallback) {
    // An absent list and a null one mean the same. The fallback ids are copied without being
    // checked, so the caller must pass valid ones; without a fallback the JSON null stands for "no
    // list given".
    if (!authored || authored->is_null()) {
        if (!fallback) return Json(nullptr);
        Json out = Json::array();
        for (auto id : *fallback) out.push_back(std::string(id));
        return out;
    }
    if (!authored->is_array()) return std::unexpected(invalid_input(fmt::format("V2 policy {} must be an array", key)));
    Json out = Json::array();
    for (auto const& element : *authored) {
        bool known = false;
        if (element.is_string())
            for (auto id : kPolicyAgentIds) known = known || element.get_ref<std::string const&>() == id;
        if (!known) return std::unexpected(invalid_input(fmt::format("V2 policy {} has an invalid agent", key)));
        bool seen = false;
        // The first occurrence keeps its place: codex, grok, codex becomes codex, grok. The scan
        // stays short because kept entries are distinct known ids, so there can be no more than
        // kPolicyAgentIds holds.
        for (auto const& kept : out) seen = seen || kept == element;
        if (!seen) out.push_back(element);
    }
    return out;
}

Result<Json> v2_resolved_policy(Json const& definition) {
    Json const* policy = json_member(definition, "policy");
    if (policy && policy->is_null()) policy = nullptr;
    if (policy && !policy->is_object())
        return std::unexpected(invalid_input("V2 definition field policy must be an object"));
    // This object must live as long as p, which refers to it when the definition has no policy.
    // All lookups below then find nothing and the defaults stand.
    Json const empty = Json::object();
    Json const& p = policy ? *policy : empty;

    std::string autonomy = "guarded";
    if (Json const* v = json_member(p, "autonomy"); v && v->is_string()) {
        auto const& text = v->get_ref<std::string const&>();
        if (text != "guarded" && text != "supervised" && text != "autonomous")
            return std::unexpected(invalid_input("V2 policy autonomy is invalid"));
        autonomy = text;
    }

    std::uint64_t max_concurrency = 3;
    // Only an absent member keeps the default. A member that is present but null reaches
    // integer_within and is refused; the same holds for the timeout and the retry numbers below.
    if (Json const* v = json_member(p, "maxConcurrency")) {
        auto n = integer_within(*v, 1, 64);
        if (!n) return std::unexpected(invalid_input("V2 policy maxConcurrency must be between 1 and 64"));
        max_concurrency = *n;
    }

    Json allowed = TRY(v2_unique_agent_array(json_member(p, "allowedAgents"), "allowedAgents", std::nullopt));
    // Null means no restriction and passes. An authored empty list is refused, since it would
    // leave no agent that a route could use. The preferred list has no such test and may be empty.
    if (allowed.is_array() && allowed.empty())
        return std::unexpected(invalid_input("V2 policy allowedAgents cannot be empty"));
    Json preferred = TRY(v2_unique_agent_array(json_member(p, "preferredAgents"), "preferredAgents",
                                               std::span<std::string_view const>(kPolicyAgentIds)));

    // Retry defaults apply one by one: a defaultRetry holding only maxAttempts 5 resolves to 5
    // attempts, 1000 ms and exponential. A null defaultRetry keeps all three.
    std::uint64_t max_attempts = 2;
    std::uint64_t backoff_ms = 1000;
    std::string backoff = "exponential";
    if (Json const* retry = json_member(p, "defaultRetry"); retry && !retry->is_null()) {
        if (!retry->is_object()) return std::unexpected(invalid_input("V2 policy defaultRetry must be an object"));
        if (Json const* v = json_member(*retry, "maxAttempts")) {
            auto n = integer_within(*v, 1, 20);
            if (!n) return std::unexpected(invalid_input("V2 policy defaultRetry.maxAttempts is invalid"));
            max_attempts = *n;
        }
        if (Json const* v = json_member(*retry, "backoffMs")) {
            auto n = json_non_negative_integer(*v);
            if (!n) return std::unexpected(invalid_input("V2 policy defaultRetry.backoffMs is invalid"));
            backoff_ms = *n;
        }
        if (Json const* v = json_member(*retry, "backoff"); v && v->is_string()) {
            auto const& text = v->get_ref<std::string const&>();
            if (text != "exponential" && text != "fixed")
                return std::unexpected(invalid_input("V2 policy defaultRetry.backoff is invalid"));
            backoff = text;
        }
    }

    std::uint64_t timeout_ms = 1'800'000;
    if (Json const* v = json_member(p, "defaultTimeoutMs")) {
        auto n = integer_within(*v, 1000, 86'400'000);
        if (!n) return std::unexpected(invalid_input("V2 policy defaultTimeoutMs is invalid"));
        timeout_ms = *n;
    }

    // The flags and flag_keys run in parallel, and the code below uses fixed positions: 0 for
    // shared writers, 1 for verification, 2 for merge approval. Reordering one array means
    // changing the other and those uses.
    bool flags[3] = {false, true, true};
    constexpr std::string_view flag_keys[3] = {"allowSharedWriters", "requireVerificationForWrites",
                                               "requireMergeApproval"};
    for (std::size_t i = 0; i < 3; ++i) {
        Json const* v = json_member(p, flag_keys[i]);
        if (!v) continue;
        if (!v->is_boolean())
            return std::unexpected(invalid_input(fmt::format("V2 policy {} must be boolean", flag_keys[i])));
        flags[i] = v->get<bool>();
    }

    // These two rules need the resolved values, so they run after the defaults. A supervised
    // policy that omits requireMergeApproval passes because the default is true;
    // allowSharedWriters without an autonomy fails because the default is guarded.
    if (autonomy == "supervised" && !flags[2])
        return std::unexpected(invalid_input("V2 supervised policy must require merge approval"));
    if (flags[0] && autonomy != "supervised")
        return std::unexpected(invalid_input("V2 shared writers require supervised autonomy"));

    // The validator compares this object with the plan's policy as a whole, number kinds included.
    // Adding, removing or retyping a member here therefore changes which plans are accepted.
    Json out = Json::object();
    out["autonomy"] = autonomy;
    out["maxConcurrency"] = max_concurrency;
    out["allowedAgents"] = std::move(allowed);
    out["preferredAgents"] = std::move(preferred);
    out["allowSharedWriters"] = flags[0];
    out["requireVerificationForWrites"] = flags[1];
    out["requireMergeApproval"] = flags[2];
    Json retry = Json::object();
    retry["maxAttempts"] = max_attempts;
    retry["backoffMs"] = backoff_ms;
    retry["backoff"] = backoff;
    out["defaultRetry"] = std::move(retry);
    out["defaultTimeoutMs"] = timeout_ms;
    return out;
}

Result<PlanEstimate> v2_expected_plan_estimate(Json const& nodes, Json const& waves) {
    PlanEstimate estimate;
    Json const empty_list = Json::array();
    Json const& node_list = nodes.is_array() ? nodes : empty_list;

    TokenTotals input = TRY(token_totals(node_list, "inputTokens"));
    TokenTotals output = TRY(token_totals(node_list, "outputTokens"));
    estimate.expected_input_tokens = input.expected;
    estimate.maximum_input_tokens = input.maximum;
    estimate.expected_output_tokens = output.expected;
    estimate.maximum_output_tokens = output.maximum;

    // The keys are views into the id strings of nodes, so the map must not outlive that array. A
    // repeated id would replace the earlier entry; the validator refuses duplicates before calling
    // this.
    std::unordered_map<std::string_view, Json const*> by_id;
    by_id.reserve(node_list.size());
    for (auto const& node : node_list) {
        Json const* id = json_member(node, "id");
        std::string_view trimmed = id && id->is_string() ? trim(id->get_ref<std::string const&>()) : "";
        if (trimmed.empty()) return std::unexpected(invalid_input("V2 plan field id must be a non-empty string"));
        by_id.insert_or_assign(trimmed, &node);
    }

    bool duration_known = true;
    // Unlike tokens, a duration is needed from nodes without an executor too. One node without it
    // leaves both duration figures empty, and the waves are then not read at all.
    for (auto const& node : node_list) duration_known = duration_known && estimate_figure(node, "durationMs");
    if (duration_known) {
        Json const& wave_list = waves.is_array() ? waves : empty_list;
        // The first pass gives the expected total and the second the maximum. A wave takes as long
        // as its slowest node, and waves add up. Take durations 100 and 300 in one wave and 50 in
        // the next, with attempts 3, 1 and 2: expected is 300 + 50 = 350, maximum is 300 + 100 =
        // 400. Backoff time between attempts is not counted.
        for (int pass = 0; pass < 2; ++pass) {
            bool maximum = pass == 1;
            double total = 0.0;
            for (auto const& wave : wave_list) {
                Json const* ids = json_member(wave, "nodeIds");
                if (!ids || !ids->is_array())
                    return std::unexpected(invalid_input("V2 plan field nodeIds must be an array"));
                double largest = 0.0;
                for (auto const& id : *ids) {
                    if (!id.is_string())
                        return std::unexpected(invalid_input("V2 estimate wave contains a non-string node id"));
                    auto found = by_id.find(id.get_ref<std::string const&>());
                    if (found == by_id.end())
                        return std::unexpected(invalid_input("V2 estimate wave references an unknown node"));
                    Json const& node = *found->second;
                    double value = estimate_figure(node, "durationMs").value_or(0.0);
                    if (maximum) value *= TRY(attempt_count(node));
                    if (!std::isfinite(value))
                        return std::unexpected(invalid_input("V2 aggregate duration estimate is not finite"));
                    if (value > largest) largest = value;
                }
                total += largest;
                if (!std::isfinite(total))
                    return std::unexpected(invalid_input("V2 aggregate duration estimate is not finite"));
            }
            (maximum ? estimate.maximum_duration_ms : estimate.expected_duration_ms) = total;
        }
    }

    // Cost depends on both token totals. A plan with no executors has known totals of zero, so its
    // cost is a known zero as well.
    bool cost_known = input.expected.has_value() && output.expected.has_value();
    double expected_cost = 0.0;
    double maximum_cost = 0.0;
    for (auto const& node : node_list) {
        Json const* executor = json_member(node, "executor");
        if (!executor || !executor->is_object()) continue;
        auto input_price = usable_price(*executor, "inputUsdPerMillionTokens");
        auto output_price = usable_price(*executor, "outputUsdPerMillionTokens");
        auto input_figure = estimate_figure(node, "inputTokens");
        auto output_figure = estimate_figure(node, "outputTokens");
        // The loop goes on after an unknown cost, so a later node can still fail on its attempt
        // count or on overflow.
        if (!input_price || !output_price || !input_figure || !output_figure) {
            cost_known = false;
            continue;
        }
        // Prices are per million tokens. At 3 for input and 15 for output, 200,000 input and
        // 10,000 output tokens give (600,000 + 150,000) / 1,000,000 = 0.75; with 2 attempts the
        // maximum grows by 1.50.
        double node_cost = (*input_price * *input_figure + *output_price * *output_figure) / 1'000'000.0;
        double count = TRY(attempt_count(node));
        expected_cost += node_cost;
        maximum_cost += node_cost * count;
        if (!std::isfinite(expected_cost) || !std::isfinite(maximum_cost))
            return std::unexpected(invalid_input("V2 aggregate cost estimate is not finite"));
    }
    if (cost_known) {
        estimate.expected_cost_usd = expected_cost;
        estimate.maximum_cost_usd = maximum_cost;
    }
    return estimate;
}

Result<std::int64_t> v2_node_estimate_i64(Json const& node, std::string_view key, std::string_view node_id) {
    Json const* estimate = json_member(node, "estimate");
    Json const* value = estimate ? json_member(*estimate, key) : nullptr;
    auto v = value ? json_non_negative_integer(*value) : std::nullopt;
    // The upper bound keeps the cast to a signed integer from changing the value. A float such as
    // 1500.0 is refused here, although the aggregate estimate accepts it.
    if (!v || *v > kMaxDurableInteger)
        return std::unexpected(
            invalid_input(fmt::format("V2 node {} has no durable non-negative {} estimate", node_id, key)));
    return static_cast<std::int64_t>(*v);
}

}  // namespace ravel::orchestration
