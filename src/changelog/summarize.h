// The provider summary of a captured turn: the changelog credentials and
// model, the one-time claim of the capture, the provider's wording kept
// where it is grounded, the completion, and the API call log entry every
// changelog provider call writes.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "changelog/entries.h"
#include "providers/provider_client.h"
#include "usage/api_log/provider_call_log.h"

namespace ravel {
class Database;
class KeyedMutexes;
struct AppSettings;
}  // namespace ravel

namespace ravel::changelog {

struct CaptureRequest;

/// Reads the settings when a step needs them.
using SettingsReader = std::function<std::expected<AppSettings, std::string>()>;

/// Provider, model and trimmed key of the changelog settings.
struct ChangelogCredentials {
    std::string provider;
    std::string model;
    std::string api_key;
};

/// The credentials; none without a non-blank key for the provider.
std::optional<ChangelogCredentials> changelog_provider_credentials(AppSettings const& settings);

/// The model when the provider accepts it, else the provider's default
/// (Anthropic, OpenAI, Gemini); any model for other providers.
std::string validate_model_for_provider(std::string_view provider, std::string_view model);

/// Writes the call's API log entry (log_provider_api_call); a failure to
/// write it is logged as "[commands::changelog] {log_prefix}: {}" and
/// otherwise ignored.
void log_changelog_api_call(Database& db, AppSettings const& settings, std::string_view session_id,
                            std::string_view provider, std::string_view model, ProviderCallOutcome const& outcome,
                            std::string_view log_prefix);

/// Claims the capture of the token, words the entry with the provider where
/// the answer is grounded (deterministically otherwise), completes the
/// capture and returns the entry as stored.
std::expected<ChangelogEntry, std::string> summarize_captured_changelog_entry_impl(
    Database& db, std::string_view capture_token, std::string_view session_id, SettingsReader const& read_settings,
    std::chrono::milliseconds provider_time_limit = providers::kProviderRequestTimeLimit);

/// Capture and summary of a turn in one call; the capture lock is released
/// before the provider is asked.
std::expected<ChangelogEntry, std::string> generate_changelog_entry(
    KeyedMutexes& capture_locks, Database& db, CaptureRequest const& request, SettingsReader const& read_settings,
    std::chrono::milliseconds provider_time_limit = providers::kProviderRequestTimeLimit);

}  // namespace ravel::changelog
