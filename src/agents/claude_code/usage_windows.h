// Usage windows, rate limits and quota classification: a Claude Code
// rate-limit report becomes stored windows and front-end events, and the
// shared rules (window names and lengths, the two window stores, quota and
// sign-in failure texts, model limits of a turn) serve every agent path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_interfaces.h"
#include "agents/claude_code/stream_records.h"
#include "storage/usage_window_store.h"

namespace ravel::agents::claude_code {

/// The agent id under which Claude Code stores and reports its windows.
inline constexpr std::string_view kClaudeUsageAgentId = "claude_code";

/// Stores the report's windows and emits "rate_limit_warning" on chat_name,
/// then "quota_exhausted" when the CLI rejected the request. A report with
/// neither type nor utilization nor rejection does nothing.
void handle_rate_limit(AppHandle const& app, std::string const& session_id, std::string const& chat_name,
                       std::optional<RateLimitInfo> const& info);

/// Stores a window's reset time (seconds, the fraction dropped) under the
/// normalised type; failures are logged. Nothing without a registered AppState.
void persist_usage_window(AppHandle const& app, std::string_view agent_id, std::string_view window_type,
                          double resets_at);

/// Stores an account window: window_type as reported (normalised here),
/// updated_at set to now. Failures are logged. Nothing without a registered
/// AppState.
void persist_account_usage_window(AppHandle const& app, AccountUsageWindow window);

/// The canonical name of a window type: trimmed, ASCII lower-case, spaces
/// and hyphens as "_", and "5h"/"fivehour"/"five_hours" as "five_hour",
/// "7d"/"seven_days" as "seven_day".
std::string normalize_usage_window_type(std::string_view window_type);

/// The length in minutes of a (normalised) window type; none when unknown.
std::optional<std::int64_t> window_duration_for_type(std::string_view window_type);

/// "credits_depleted", "spend_limit" or "usage_limit" when the error text
/// says a quota ran out; none otherwise.
std::optional<std::string_view> classify_terminal_quota_message(std::string_view text);

/// "auth_required" for an API status of 401 or a text that says sign-in
/// failed or expired; none otherwise.
std::optional<std::string_view> classify_auth_error(std::string_view text,
                                                    std::optional<std::uint16_t> api_error_status);

/// The model limits a turn's "modelUsage" reports for its first model.
struct ModelUsageInfo {
    std::optional<std::string> model_name;
    std::optional<std::uint64_t> context_window;
    std::optional<std::uint64_t> max_output_tokens;
};

/// The first member's key of the object, with its "contextWindow" and
/// "maxOutputTokens" when they are integers of 0 or more.
ModelUsageInfo extract_model_usage_info(Json const& model_usage);

}  // namespace ravel::agents::claude_code
