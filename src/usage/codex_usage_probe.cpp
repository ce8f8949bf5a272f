/*
 * Asks the Codex app-server for the account's rate limits over newline-terminated JSON messages
 * and turns the answer into usage snapshots. The record specializations tie JSON keys to struct
 * members, and run_codex_rate_limits_probe reads the result through them. That exchange runs in a
 * fixed order on the caller's ProbeIo and stops at the first step that fails, with a text naming
 * the step. The response then goes to snapshots_from_codex, which picks the buckets and has
 * snapshots_from_codex_bucket convert them. Nothing is kept between calls; the caller passes in
 * the time that stamps the snapshots.
 */
#include "usage/codex_usage_probe.h"

#include "core/app_info.h"
#include "core/optional_text.h"
#include "json/record.h"
#include "usage/rpc_lines.h"

namespace ravel::json {

using namespace ravel::usage;

// These specializations must stand above the Reader call in run_codex_rate_limits_probe: one
// declared after its first implicit instantiation is ill-formed.
template <>
struct RecordSpec<CodexRateLimitWindow> {
    static constexpr std::string_view name = "CodexRateLimitWindow";
    static constexpr FieldSpec fields[] = {
        optional<&CodexRateLimitWindow::used_percent>("usedPercent"),
        optional<&CodexRateLimitWindow::window_duration_mins>("windowDurationMins"),
        optional<&CodexRateLimitWindow::resets_at>("resetsAt"),
    };
};
template <>
struct RecordSpec<CodexCreditsSnapshot> {
    static constexpr std::string_view name = "CodexCreditsSnapshot";
    static constexpr FieldSpec fields[] = {
        optional<&CodexCreditsSnapshot::unlimited>("unlimited"),
        optional<&CodexCreditsSnapshot::balance>("balance"),
    };
};
template <>
struct RecordSpec<CodexRateLimitSnapshot> {
    static constexpr std::string_view name = "CodexRateLimitSnapshot";
    static constexpr FieldSpec fields[] = {
        optional<&CodexRateLimitSnapshot::limit_id>("limitId"),
        optional<&CodexRateLimitSnapshot::limit_name>("limitName"),
        optional<&CodexRateLimitSnapshot::primary>("primary"),
        optional<&CodexRateLimitSnapshot::secondary>("secondary"),
        optional<&CodexRateLimitSnapshot::plan_type>("planType"),
        optional<&CodexRateLimitSnapshot::credits>("credits"),
    };
};
template <>
struct RecordSpec<CodexRateLimitsResponse> {
    static constexpr std::string_view name = "CodexRateLimitsResponse";
    static constexpr FieldSpec fields[] = {
        optional<&CodexRateLimitsResponse::rate_limits>("rateLimits"),
        optional<&CodexRateLimitsResponse::rate_limits_by_limit_id>("rateLimitsByLimitId"),
    };
};

}  // namespace ravel::json

namespace ravel::usage {

std::expected<CodexRateLimitsResponse, std::string> run_codex_rate_limits_probe(ProbeIo& io) {
    Json initialize = Json::object();
    initialize["id"] = 1;
    initialize["method"] = "initialize";
    initialize["params"] = Json::object();
    initialize["params"]["clientInfo"] = Json::object();
    initialize["params"]["clientInfo"]["name"] = "ravelthorn";
    initialize["params"]["clientInfo"]["title"] = "Ravelthorn";
    initialize["params"]["clientInfo"]["version"] = std::string(kAppVersion);
    io.write(dump_json(initialize) + "\n");
    // The id ties the answer to its request, so it has to equal the one set above. An answer that
    // carries an error still counts as an answer here, which is why rpc_error_text is asked
    // separately.
    auto init = await_rpc_answer(io, 1,
                                 {"Codex app-server closed its stream during initialize",
                                  "Failed reading Codex probe output"});
    if (!init) return std::unexpected(init.error());
    if (auto error = rpc_error_text(*init)) return std::unexpected("Codex initialize failed: " + *error);

    // Both messages go out in one write. The first is a notification without an id, so no answer
    // is awaited for it; the second carries id 2, which the next await looks for.
    io.write(R"({"method":"initialized"})" "\n" R"({"id":2,"method":"account/rateLimits/read","params":null})" "\n");
    auto answer = await_rpc_answer(io, 2,
                                   {"Codex app-server closed its stream before answering the rate-limits request",
                                    "Failed reading Codex probe output"});
    if (!answer) return std::unexpected(answer.error());
    if (auto error = rpc_error_text(*answer)) return std::unexpected("Codex rate-limits read failed: " + *error);
    auto result = answer->find("result");
    // An absent or null result is no error: the empty response makes snapshots_from_codex return
    // no snapshots.
    if (result == answer->end() || result->is_null()) return CodexRateLimitsResponse{};
    auto read = json::Reader<CodexRateLimitsResponse>::read(*result);
    if (!read) return std::unexpected("Unrecognized Codex rate-limits payload: " + read.error());
    return std::move(*read);
}

std::vector<UsageWindowSnapshot> snapshots_from_codex_bucket(CodexRateLimitSnapshot const& bucket,
                                                             std::optional<std::string> const& fallback_limit_id,
                                                             std::int64_t now) {
    // The bucket's own id wins over the fallback, which is the map key for buckets kept by limit
    // id. The single bucket comes without a fallback, so its scope can stay empty.
    auto scope = trimmed_non_blank(bucket.limit_id);
    if (!scope) scope = trimmed_non_blank(fallback_limit_id);
    std::vector<UsageWindowSnapshot> out;
    auto window = [&](std::optional<CodexRateLimitWindow> const& w, char const* type) {
        if (!w) return;
        UsageWindowSnapshot s;
        s.agent_id = "codex";
        s.scope_id = scope;
        s.window_type = type;
        s.window_label = trimmed_non_blank(bucket.limit_name);
        // Remaining and warning derive from the clamped value, so they agree with the stored one:
        // a clamped 80 gives 20 remaining and already warns. Without a percentage the snapshot is
        // still produced, with these three fields left untouched.
        if (w->used_percent) {
            s.used_percent = clamp_percent(*w->used_percent);
            s.remaining_percent = 100.0 - *s.used_percent;
            s.warning = *s.used_percent >= 80.0;
        }
        s.resets_at = w->resets_at;
        s.window_duration_mins = w->window_duration_mins;
        // Credits and plan belong to the bucket, so the primary and secondary snapshots repeat the
        // same values.
        if (bucket.credits) {
            s.credits_balance = bucket.credits->balance;
            s.credits_unlimited = bucket.credits->unlimited;
        }
        s.plan_type = bucket.plan_type;
        s.updated_at = now;
        out.push_back(std::move(s));
    };
    window(bucket.primary, "primary");
    window(bucket.secondary, "secondary");
    return out;
}

std::vector<UsageWindowSnapshot> snapshots_from_codex(CodexRateLimitsResponse const& response, std::int64_t now) {
    std::vector<UsageWindowSnapshot> out;
    // A map with entries hides the single bucket, so a limit present in both is not reported
    // twice. An empty map counts as missing and lets the single bucket through.
    if (response.rate_limits_by_limit_id && !response.rate_limits_by_limit_id->empty()) {
        for (auto const& [key, bucket] : *response.rate_limits_by_limit_id) {
            auto windows = snapshots_from_codex_bucket(bucket, key, now);
            out.insert(out.end(), windows.begin(), windows.end());
        }
    } else if (response.rate_limits) {
        out = snapshots_from_codex_bucket(*response.rate_limits, std::nullopt, now);
    }
    return out;
}

}  // namespace ravel::usage
