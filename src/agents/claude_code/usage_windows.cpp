/*
 * Turns a Claude Code rate-limit report into stored usage windows and front-end events, and holds
 * the text and name rules that support it. A report runs through handle_rate_limit, which derives
 * a reason, percentages and a window length, stores the windows, then emits the warning and, after
 * a rejection, the exhaustion event. Both persist functions normalise the window type before
 * writing, so that spellings such as "5h" and "five-hour" share one name. The database is reached
 * through the AppState registered with the app; without it nothing is stored, yet the events are
 * still sent. The classifiers and the model-usage reader keep no state.
 */
#include "agents/claude_code/usage_windows.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include <spdlog/spdlog.h>

#include "agents/claude_code/claude_emission.h"
#include "app_state/app_state.h"
#include "core/text.h"
#include "platform/shell.h"
#include "shell/command_registry.h"

namespace ravel::agents::claude_code {

namespace {

std::int64_t usage_now_unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A reset time as whole seconds: the fraction dropped, out-of-range values
// at the nearest end, a non-number as 0.
std::int64_t usage_whole_seconds(double seconds) {
    // NaN has to go first: it compares false with both bounds below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(seconds)) return 0;
    // The literal rounds to 2^63 as a double, one above the largest int64, so the test needs ">=":
    // a value of exactly 2^63 would not fit the cast.
    if (seconds >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (seconds <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(seconds);
}

bool quota_text_contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

bool quota_text_contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&](std::string_view p) { return quota_text_contains(text, p); });
}

// The text lower-cased for matching ASCII phrases. ASCII letters are
// lowered; of the other characters only two lower-case to ASCII letters
// (KELVIN SIGN to "k", LATIN CAPITAL LETTER I WITH DOT ABOVE to "i" and a
// combining dot), so every other byte can stay: it can neither be part of
// nor break a match of an ASCII phrase.
std::string lower_for_matching(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (text.substr(i, 3) == "\u212A") {
            out.push_back('k');
            // KELVIN SIGN takes three bytes in UTF-8; the loop's own increment skips the third.
            // The two-byte case below adds 1 for the same reason.
            i += 2;
        } else if (text.substr(i, 2) == "\u0130") {
            out += "i\u0307";
            i += 1;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// The caller supplies the holder so that its shared ownership outlasts this call; the returned
// pointer is valid while the holder keeps the state. Null when no state is registered.
AppState* usage_app_state(AppHandle const& app, std::shared_ptr<AppState>& holder) {
    holder = app.shell.state<AppState>();
    return holder.get();
}

}  // namespace

std::string normalize_usage_window_type(std::string_view window_type) {
    std::string out = to_lower_ascii(trim(window_type));
    // Separators are unified before the aliases are compared, so " Five-Hours " becomes
    // "five_hours" and then "five_hour". A name without an alias is returned in its cleaned form,
    // not rejected.
    std::replace_if(out.begin(), out.end(), [](char c) { return c == ' ' || c == '-'; }, '_');
    if (out == "5h" || out == "fivehour" || out == "five_hours") return "five_hour";
    if (out == "7d" || out == "seven_days") return "seven_day";
    return out;
}

// Normalises its argument itself, so a raw "5h" also finds 300. The lengths are minutes: a day is
// 1440, a week 7 * 1440 = 10080, and a month counts as 30 days, 43200.
std::optional<std::int64_t> window_duration_for_type(std::string_view window_type) {
    static constexpr std::array<std::pair<std::string_view, std::int64_t>, 7> kLengths{{
        {"hourly", 60},
        {"five_hour", 300},
        {"daily", 1440},
        {"weekly", 10080},
        {"seven_day", 10080},
        {"seven_day_overage_included", 10080},
        {"monthly", 43200},
    }};
    std::string canonical = normalize_usage_window_type(window_type);
    for (auto const& [name, minutes] : kLengths) {
        if (canonical == name) return minutes;
    }
    return std::nullopt;
}

// The returned views point at string literals, so they stay valid after the local lower-case copy
// is gone. The order of the tests decides which reason wins when a text fits several.
std::optional<std::string_view> classify_terminal_quota_message(std::string_view text) {
    std::string lower = to_lower_ascii(text);
    // These phrases already say that the credits are gone, so they count without one of the words
    // required below.
    if (quota_text_contains_any(lower, {"out of credits", "no credits remaining", "insufficient credits",
                                        "credits depleted", "credit balance exhausted"})) {
        return "credits_depleted";
    }
    // Naming a limit is not enough; the text must also say it was met. "Approaching your usage
    // limit" ends here with none, while "Usage limit reached" goes on and yields "usage_limit".
    if (!quota_text_contains_any(lower, {"reached", "exceeded", "exhausted", "depleted", "hit"})) return std::nullopt;
    if (quota_text_contains_any(lower, {"spend limit", "spending limit", "monthly spend"})) return "spend_limit";
    if (quota_text_contains_any(lower, {"usage limit", "usage quota", "quota "}) || ends_with(lower, "quota")) {
        return "usage_limit";
    }
    return std::nullopt;
}

std::optional<std::string_view> classify_auth_error(std::string_view text,
                                                    std::optional<std::uint16_t> api_error_status) {
    // The status settles it whatever the text says; an absent status compares unequal to 401 and
    // leaves the decision to the text.
    if (api_error_status == 401) return "auth_required";
    std::string lower = lower_for_matching(text);
    // The words may stand apart and in any order, so "OAuth access token has expired" matches
    // although no fixed phrase below covers it.
    bool oauth_token_ended = quota_text_contains(lower, "oauth") && quota_text_contains(lower, "token") &&
                             quota_text_contains_any(lower, {"expired", "revoked"});
    if (quota_text_contains_any(lower, {"authentication_failed", "failed to authenticate", "oauth session expired",
                                        "not logged in", "claude auth login"}) ||
        oauth_token_ended) {
        return "auth_required";
    }
    return std::nullopt;
}

ModelUsageInfo extract_model_usage_info(Json const& model_usage) {
    ModelUsageInfo info;
    if (!model_usage.is_object() || model_usage.empty()) return info;
    auto first = model_usage.begin();
    info.model_name = first.key();
    Json const& limits = first.value();
    // A first member whose value is not an object still reports its name, with both limits left
    // empty.
    if (!limits.is_object()) return info;
    auto count = [&](char const* key) -> std::optional<std::uint64_t> {
        auto it = limits.find(key);
        if (it == limits.end()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        // A non-negative integer may be held as a signed number, so it is accepted here after the
        // sign check. Negative numbers, fractions and strings give none.
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
        return std::nullopt;
    };
    info.context_window = count("contextWindow");
    info.max_output_tokens = count("maxOutputTokens");
    return info;
}

void persist_usage_window(AppHandle const& app, std::string_view agent_id, std::string_view window_type,
                          double resets_at) {
    std::shared_ptr<AppState> holder;
    AppState* state = usage_app_state(app, holder);
    if (!state) return;
    std::int64_t now = usage_now_unix_seconds();
    std::string canonical = normalize_usage_window_type(window_type);
    if (!state->db) return;
    auto stored = upsert_usage_window(*state->db, agent_id, canonical, usage_whole_seconds(resets_at), now);
    if (!stored) {
        spdlog::warn("[usage-window] persist failed for {}/{}: {}", agent_id, canonical, stored.error().message());
    }
}

void persist_account_usage_window(AppHandle const& app, AccountUsageWindow window) {
    std::shared_ptr<AppState> holder;
    AppState* state = usage_app_state(app, holder);
    if (!state || !state->db) return;
    window.window_type = normalize_usage_window_type(window.window_type);
    window.updated_at = usage_now_unix_seconds();
    auto stored = upsert_account_usage_window(*state->db, window);
    if (!stored) {
        spdlog::warn("[account-usage] persist failed for {}/{}: {}", window.agent_id, window.window_type,
                     stored.error().message());
    }
}

void handle_rate_limit(AppHandle const& app, std::string const& session_id, std::string const& chat_name,
                       std::optional<RateLimitInfo> const& info) {
    if (!info) return;
    std::optional<std::string_view> reason;
    // Comparing an optional with a text is false when it is empty, so a report without a status
    // never gets a reason.
    if (info->status == "rejected") {
        reason = info->overage_disabled_reason == "out_of_credits" ? "credits_depleted" : "usage_limit";
    }
    // An unfamiliar status is logged and the report goes on like an allowed one: it sets no reason
    // and so cannot raise "quota_exhausted".
    if (info->status && *info->status != "allowed" && *info->status != "rejected" &&
        *info->status != "allowed_warning") {
        spdlog::info("[message_router] unknown Claude rate-limit status={}; treating as non-terminal",
                     debug_quote(*info->status));
    }
    if (!info->rate_limit_type && !info->utilization && !reason) return;

    // Utilization is a fraction of 1 and the threshold is strict: 0.7 alone does not warn, 0.71
    // does. "allowed_warning" warns at any utilization, even an absent one.
    bool warning = (info->utilization && *info->utilization > 0.7) || info->status == "allowed_warning";
    std::optional<double> used_percent;
    std::optional<double> remaining_percent;
    if (info->utilization) {
        // Clamping keeps both percentages within 0 to 100: 0.85 gives 85 used and 15 remaining,
        // 1.2 gives 100 and 0. The event below still carries the unclamped 1.2 as its utilization.
        used_percent = std::clamp(*info->utilization * 100.0, 0.0, 100.0);
        remaining_percent = 100.0 - *used_percent;
    }
    // A report without a type is stored in the account windows as "usage", with no length; the
    // event keeps the type absent.
    std::string window_type = info->rate_limit_type.value_or("usage");
    std::optional<std::int64_t> window_duration;
    if (info->rate_limit_type) window_duration = window_duration_for_type(*info->rate_limit_type);

    // This store records a reset time per window type, so it needs both. The account window below
    // is stored without either.
    if (info->rate_limit_type && info->resets_at) {
        persist_usage_window(app, kClaudeUsageAgentId, *info->rate_limit_type, *info->resets_at);
    }
    AccountUsageWindow window;
    window.agent_id = std::string(kClaudeUsageAgentId);
    window.window_type = window_type;
    window.window_duration_mins = window_duration;
    window.used_percent = used_percent;
    window.remaining_percent = remaining_percent;
    window.resets_at = info->resets_at;
    window.warning = warning;
    persist_account_usage_window(app, std::move(window));

    fe::RateLimitWarning report;
    // Absent utilization is sent as 0.0; used_percent stays empty in that case, which tells it
    // apart from a real zero.
    report.utilization = info->utilization.value_or(0.0);
    report.resets_at = info->resets_at;
    report.rate_limit_type = info->rate_limit_type;
    report.used_percent = used_percent;
    report.remaining_percent = remaining_percent;
    if (window_duration) report.window_duration_mins = static_cast<std::uint64_t>(*window_duration);
    report.warning = warning;
    report.rate_limit_status = info->status;
    report.overage_status = info->overage_status;
    report.is_using_overage = info->is_using_overage;
    emit_or_warn(app, chat_name, FrontendEvent{session_id, std::move(report)});

    // A rejection thus produces two events, the warning first. The reason is set for the status
    // "rejected" alone, so provider_code is that word here.
    if (reason) {
        fe::QuotaExhausted quota;
        quota.reason = std::string(*reason);
        quota.source = "claude_rate_limit";
        quota.provider_code = info->status;
        quota.message = *reason == "credits_depleted"
                            ? "Claude Code rejected the request because usage credits are depleted."
                            : "Claude Code rejected the request because the current usage limit was reached.";
        quota.resets_at = info->resets_at;
        quota.rate_limit_type = info->rate_limit_type;
        quota.during_turn = true;
        emit_or_warn(app, chat_name, FrontendEvent{session_id, std::move(quota)});
    }
}

}  // namespace ravel::agents::claude_code
