/*
 * Asks the Grok Build CLI for billing data over line-based JSON-RPC and condenses the answer into
 * one usage snapshot. run_grok_billing_probe sends the two requests built here in order, waiting
 * for the handshake's answer before it asks for billing, and reads the result through the record
 * specializations. snapshots_from_grok then works out the billing period's length and kind from
 * whichever times and type text the answer holds. The functions share no state, but the request
 * ids set in the builders must match the ids the exchange waits for.
 */
#include "usage/grok_usage_probe.h"

#include <cmath>

#include "core/app_info.h"
#include "core/optional_text.h"
#include "core/time_format.h"
#include "json/json.h"
#include "json/record.h"
#include "usage/rpc_lines.h"

namespace ravel::json {

using namespace ravel::usage;

template <>
struct RecordSpec<GrokBillingPeriod> {
    static constexpr std::string_view name = "GrokBillingPeriod";
    static constexpr FieldSpec fields[] = {
        optional<&GrokBillingPeriod::type>("type"),
        optional<&GrokBillingPeriod::start>("start"),
        optional<&GrokBillingPeriod::end>("end"),
    };
};
template <>
struct RecordSpec<GrokBillingConfig> {
    static constexpr std::string_view name = "GrokBillingConfig";
    static constexpr FieldSpec fields[] = {
        optional<&GrokBillingConfig::credit_usage_percent>("creditUsagePercent"),
        optional<&GrokBillingConfig::current_period>("currentPeriod"),
        optional<&GrokBillingConfig::billing_period_start>("billingPeriodStart"),
        optional<&GrokBillingConfig::billing_period_end>("billingPeriodEnd"),
    };
};
// The tier is accepted under two spellings, while the config's own fields are read by their
// camelCase keys alone.
template <>
struct RecordSpec<GrokBillingResponse> {
    static constexpr std::string_view name = "GrokBillingResponse";
    static constexpr FieldSpec fields[] = {
        optional<&GrokBillingResponse::config>("config"),
        optional<&GrokBillingResponse::subscription_tier>("subscription_tier").also("subscriptionTier"),
    };
};

}  // namespace ravel::json

namespace ravel::usage {

// The file and terminal capabilities are sent as explicit false values, so the agent is told that
// this client serves neither. The id must stay 1, which run_grok_billing_probe awaits.
Json grok_initialize_request() {
    Json fs = Json::object();
    fs["readTextFile"] = false;
    fs["writeTextFile"] = false;
    Json capabilities = Json::object();
    capabilities["fs"] = fs;
    capabilities["terminal"] = false;
    Json client = Json::object();
    client["name"] = "ravelthorn";
    client["title"] = "Ravelthorn";
    client["version"] = std::string(kAppVersion);
    Json params = Json::object();
    params["protocolVersion"] = 1;
    params["clientCapabilities"] = capabilities;
    params["clientInfo"] = client;
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = 1;
    request["method"] = "initialize";
    request["params"] = params;
    return request;
}

Json grok_billing_request() {
    Json request = Json::object();
    request["jsonrpc"] = "2.0";
    request["id"] = 2;
    request["method"] = std::string(kGrokBillingMethod);
    request["params"] = Json::object();
    return request;
}

std::expected<GrokBillingResponse, std::string> run_grok_billing_probe(ProbeIo& io) {
    RpcAwaitTexts const init_texts{"Grok Build closed its stream during initialize",
                                   "Failed reading Grok usage probe output"};
    io.write(dump_json(grok_initialize_request()) + "\n");
    auto init = await_rpc_answer(io, 1, init_texts);
    if (!init) return std::unexpected(init.error());
    if (auto error = rpc_error_text(*init)) return std::unexpected("Grok initialize failed: " + *error);

    io.write(dump_json(grok_billing_request()) + "\n");
    auto answer = await_rpc_answer(io, 2,
                                   {"Grok Build closed its stream before answering the billing request",
                                    "Failed reading Grok usage probe output"});
    if (!answer) return std::unexpected(answer.error());
    if (auto error = rpc_error_text(*answer)) return std::unexpected("Grok billing read failed: " + *error);
    auto result = answer->find("result");
    // A missing or null result becomes an empty response, which has no config and so yields no
    // snapshot.
    if (result == answer->end() || result->is_null()) return GrokBillingResponse{};
    auto read = json::Reader<GrokBillingResponse>::read(*result);
    if (!read) return std::unexpected("Unrecognized Grok billing payload: " + read.error());
    return std::move(*read);
}

std::vector<UsageWindowSnapshot> snapshots_from_grok(GrokBillingResponse const& response, std::int64_t now) {
    // The finite check keeps NaN and infinity out of the clamping and the subtraction below.
    if (!response.config || !response.config->credit_usage_percent ||
        !std::isfinite(*response.config->credit_usage_percent))
        return {};
    GrokBillingConfig const& config = *response.config;
    GrokBillingPeriod const period = config.current_period.value_or(GrokBillingPeriod{});
    // Each end falls back on its own, so a period that has only a start is paired with the
    // config's billing_period_end.
    std::optional<std::string> start_text = period.start ? period.start : config.billing_period_start;
    std::optional<std::string> end_text = period.end ? period.end : config.billing_period_end;
    auto start = start_text ? parse_rfc3339(*start_text) : std::nullopt;
    auto end = end_text ? parse_rfc3339(*end_text) : std::nullopt;

    std::optional<std::int64_t> minutes;
    // The length needs both times. Spans under a minute, negative ones included, leave it empty,
    // so the unsigned cast further down never sees a negative number. A week of 604800 seconds
    // gives 10080.
    if (start && end) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(*end - *start).count();
        if (seconds >= 60) minutes = seconds / 60;
    }
    std::string kind;
    // Uppercases ASCII letters only, independent of the locale, so that "weekly" and "WEEKLY"
    // match the same test.
    for (char c : period.type.value_or("")) kind.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    auto between = [&](std::int64_t lo, std::int64_t hi) { return minutes && *minutes >= lo && *minutes <= hi; };

    UsageWindowSnapshot s;
    s.agent_id = "grok";
    // The type text or the length can decide, and the first match wins: a type containing "DAILY"
    // over 10080 minutes still becomes "seven_day". The ranges allow one minute either way, so
    // 604799 seconds, cut to 10079 minutes, still counts as a week. A month is recognized by its
    // text alone.
    if (kind.find("WEEKLY") != std::string::npos || between(10079, 10081))
        s.window_type = "seven_day";
    else if (kind.find("DAILY") != std::string::npos || between(1439, 1441))
        s.window_type = "daily";
    else if (kind.find("MONTHLY") != std::string::npos)
        s.window_type = "monthly";
    else
        s.window_type = "usage";
    s.used_percent = clamp_percent(*config.credit_usage_percent);
    s.remaining_percent = 100.0 - *s.used_percent;
    s.warning = *s.used_percent >= 80.0;
    // The end alone is enough for a reset time, even when the start is missing. Dividing by 1000.0
    // keeps the milliseconds: 1500 becomes 1.5.
    if (end) s.resets_at = static_cast<double>(unix_millis(*end)) / 1000.0;
    if (minutes) s.window_duration_mins = static_cast<std::uint64_t>(*minutes);
    s.plan_type = trimmed_non_blank(response.subscription_tier);
    s.updated_at = now;
    return {s};
}

}  // namespace ravel::usage
