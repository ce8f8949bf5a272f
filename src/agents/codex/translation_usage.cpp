// Token usage and account rate limits: usage_update, rate-limit warnings
// from merged sparse window patches, and exhausted account quota.
#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/codex/json_members.h"
#include "agents/codex/translation.h"
#include "agents/codex/translation_values.h"
#include "core/text.h"

namespace ravel::agents::codex {

namespace {

// Used for the log line alone: 5 becomes "Some(5)", and a missing count "None".
std::string usage_debug_form(std::optional<std::uint64_t> value) {
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The quota reason of a reached rate-limit type; none for a type that is
// not an exhausted quota.
std::optional<std::string> rate_limit_quota_reason(std::string const& reached) {
    if (reached == "rate_limit_reached" || reached == "workspace_owner_usage_limit_reached" ||
        reached == "workspace_member_usage_limit_reached")
        return "usage_limit";
    if (reached == "workspace_owner_credits_depleted" || reached == "workspace_member_credits_depleted")
        return "credits_depleted";
    // A type not listed here still marks the rate-limit warnings as rejected in
    // on_rate_limits_updated, but causes no quota event.
    return std::nullopt;
}

}  // namespace

// Fills the same report from a JSON value that the tape route fills from tokens. Counts that are
// missing stay empty instead of becoming zero, and without "tokenUsage" there is no event.
std::vector<NormalizedEvent> Translator::on_token_usage_updated(Json const& params) const {
    Json const* usage = member(params, "tokenUsage");
    if (!usage) return {};
    TokenUsageReport report;
    report.model_context_window = count_member(*usage, "modelContextWindow");
    if (Json const* last = member(*usage, "last")) {
        report.has_last = true;
        report.last_input = count_member(*last, "inputTokens");
        report.last_output = count_member(*last, "outputTokens");
        report.last_cached = count_member(*last, "cachedInputTokens");
        report.last_reasoning = count_member(*last, "reasoningOutputTokens");
        report.last_total = count_member(*last, "totalTokens");
    }
    if (Json const* total = member(*usage, "total")) {
        report.total_input = count_member(*total, "inputTokens");
        report.total_output = count_member(*total, "outputTokens");
        report.total_reasoning = count_member(*total, "reasoningOutputTokens");
        report.total_total = count_member(*total, "totalTokens");
    }
    return token_usage_updated(report);
}

// Shared last step of both readers. It logs before the has_last test, so a report with totals
// alone still shows in the log though it gives no event.
std::vector<NormalizedEvent> Translator::token_usage_updated(TokenUsageReport const& report) const {
    if (spdlog::should_log(spdlog::level::info))
        spdlog::info("[codex {}] tokenUsage: window={} total={} last={}", session_id_,
                     usage_debug_form(report.model_context_window), usage_debug_form(report.total_total),
                     usage_debug_form(report.last_total));
    if (!report.has_last) return {};
    UsageInfo usage;
    usage.input_tokens = report.last_input;
    usage.output_tokens = report.last_output;
    usage.cache_read_input_tokens = report.last_cached;
    usage.reasoning_output_tokens = report.last_reasoning;
    std::uint64_t const recorded = thread_state_->model_context_window();
    // A recorded window of 0 means that none is known. With 500 recorded and 1000 reported the
    // event carries 500; with 0 recorded it carries 1000.
    usage.model_context_window = recorded != 0 ? std::optional<std::uint64_t>(recorded) : report.model_context_window;
    usage.cumulative_input_tokens = report.total_input;
    usage.cumulative_output_tokens = report.total_output;
    usage.cumulative_reasoning_output_tokens = report.total_reasoning;
    return one(event::UsageUpdate{std::move(usage)});
}

// Finds the stored snapshot the patch belongs to, merges the patch into it and returns a copy of
// the result; nullopt means the scope could not be decided and nothing was stored.
std::optional<Json> Translator::merge_rate_limit_patch(Json const& patch) const {
    std::optional<std::string> limit_id;
    if (auto raw = string_member(patch, "limitId")) {
        // A limit id made of white space alone is treated like a missing one.
        std::string_view const trimmed = trim(*raw);
        if (!trimmed.empty()) limit_id = std::string(trimmed);
    }
    // Held until the return, so choosing the key, merging and storing happen as one step and
    // concurrent patches cannot overwrite each other's members.
    auto windows = thread_state_->rate_limit_windows.lock();
    std::string key;
    if (limit_id) {
        // A patch without an id is matched only if exactly one snapshot is stored. With just "a"
        // stored it goes to "a"; with none, or with both "a" and "b", it would be a guess, so the
        // patch is refused.
        key = *limit_id;
    } else if (windows->size() == 1) {
        key = windows->begin()->first;
    } else {
        return std::nullopt;
    }
    auto found = windows->find(key);
    Json merged = found != windows->end() ? found->second : Json::object();
    // No parent key marks this as the top level, where a null may clear a window.
    merge_sparse_rate_limit_value(merged, patch, std::nullopt);
    (*windows)[key] = merged;
    return merged;
}

std::vector<NormalizedEvent> Translator::on_rate_limits_updated(Json const& params) const {
    Json const* patch = member(params, "rateLimits");
    if (!patch || !patch->is_object()) return {};
    // Read from the patch, not from the merged snapshot, so a limit reached in an earlier update
    // is not reported again by each later patch that leaves it out.
    std::optional<std::string> const reached = string_member(*patch, "rateLimitReachedType");
    std::optional<Json> merged = merge_rate_limit_patch(*patch);
    if (!merged)
        spdlog::debug("[codex {}] ignoring rate-limit window patch with unknown or ambiguous scope", session_id_);
    // Without a merge the patch stands for itself, which keeps the quota event below working even
    // when its scope is unknown.
    Json const& snapshot = merged ? *merged : *patch;

    Json const* credits = member(snapshot, "credits");
    Json const* balance = credits ? member(*credits, "balance") : nullptr;
    std::optional<std::string> const credits_balance = balance ? value_to_string(*balance) : std::nullopt;
    std::optional<bool> const unlimited = credits ? bool_member(*credits, "unlimited") : std::nullopt;
    std::optional<std::string> const plan = string_member(snapshot, "planType");
    std::optional<std::string> const limit_id = string_member(snapshot, "limitId");
    std::optional<std::string> const limit_name = string_member(snapshot, "limitName");
    std::optional<double> resets_at;
    // The quota event has a single reset time: the primary window's if it has one, otherwise the
    // secondary's.
    if (Json const* primary = member(snapshot, "primary")) resets_at = number_field(*primary, "resetsAt");
    if (!resets_at)
        if (Json const* secondary = member(snapshot, "secondary")) resets_at = number_field(*secondary, "resetsAt");

    std::vector<NormalizedEvent> out;
    // The id comes from the snapshot, so a patch that leaves it out can still give warnings
    // through the stored one. Both windows are looked at, including one this patch did not touch.
    if (limit_id) {
        for (char const* name : {"primary", "secondary"}) {
            Json const* window = member(snapshot, name);
            auto used = window ? number_member(*window, "usedPercent") : std::nullopt;
            // A window without a numeric percentage is skipped on its own; the other one is still
            // reported.
            if (!used) continue;
            // Keeps the three derived figures in range: 120 becomes 100, giving a utilization of
            // 1.0 and 0 remaining.
            double const clamped = std::clamp(*used, 0.0, 100.0);
            event::RateLimitWarning warning;
            warning.used_percent = clamped;
            warning.utilization = clamped / 100.0;
            warning.remaining_percent = 100.0 - clamped;
            // The flag is set from 80 percent used, or at any level once a limit is reached; a
            // window below that still sends its event, with the flag false.
            warning.warning = warning.utilization >= 0.8 || reached.has_value();
            warning.resets_at = number_member(*window, "resetsAt");
            warning.window_duration_mins = count_member(*window, "windowDurationMins");
            warning.rate_limit_type = std::string(name);
            warning.window_label = limit_name;
            warning.scope_id = limit_id;
            warning.credits_balance = credits_balance;
            warning.credits_unlimited = unlimited;
            warning.plan_type = plan;
            if (reached) warning.rate_limit_status = "rejected";
            out.push_back(event(std::move(warning)));
        }
    }
    // Independent of the limit id and the windows, so an exhausted quota is reported even when no
    // warning was sent.
    if (reached) {
        if (auto reason = rate_limit_quota_reason(*reached)) {
            event::QuotaExhausted quota;
            quota.reason = *reason;
            quota.source = "codex_rate_limits";
            quota.provider_code = reached;
            quota.rate_limit_type = reached;
            quota.message = fmt::format("Codex account limit reached: {}", *reached);
            quota.resets_at = resets_at;
            quota.during_turn = true;
            out.push_back(event(std::move(quota)));
        }
    }
    return out;
}

}  // namespace ravel::agents::codex
