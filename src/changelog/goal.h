// The goal of a session: a three-to-six-word title from the user's prompts,
// written by the changelog provider and accepted only when its words are
// grounded in those prompts.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "changelog/summarize.h"
#include "providers/provider_client.h"

namespace ravel::changelog {

/// The built-in system text of the goal request.
std::string_view goal_system_text();
/// The numbered first 12 prompts (blank ones skipped), each cut to 240
/// characters, and the count of the omitted later ones.
std::string build_session_goal_input(std::vector<std::string> const& prompts);
/// The reply's first line without quotes, trailing punctuation and extra
/// white space, cut to 60 characters.
std::string clean_session_goal(std::string_view reply);
/// Whether every word of the title but the stop words occurs in the prompts.
bool is_session_goal_grounded(std::string_view title, std::vector<std::string> const& prompts);

/// The grounded title, or "NO_API_KEY", "NO_PROMPTS", "UNGROUNDED_GOAL" or
/// the provider's error.
std::expected<std::string, std::string> generate_session_goal(
    Database& db, std::string_view session_id, std::vector<std::string> const& prompts,
    SettingsReader const& read_settings,
    std::chrono::milliseconds provider_time_limit = providers::kProviderRequestTimeLimit);

}  // namespace ravel::changelog
