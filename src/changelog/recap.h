// The recap of a conversation whose context was lost, written by the
// changelog provider for a fresh context window.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "changelog/summarize.h"
#include "providers/provider_client.h"

namespace ravel::changelog {

namespace summarizer {

/// A recap and the token counts of its call.
struct ConversationRecap {
    std::string text;  ///< trimmed
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

/// The built-in system text of the recap request.
std::string_view recap_system_text();

/// One recap call; "recap summary was empty" for a blank reply.
std::expected<ConversationRecap, std::string> summarize_conversation(providers::ProviderClient const& client,
                                                                     std::string_view provider,
                                                                     std::string_view api_key, std::string_view model,
                                                                     std::string_view transcript);

}  // namespace summarizer

/// The recap of a transcript with the changelog provider; "NO_API_KEY"
/// without a key. Every call is logged.
std::expected<std::string, std::string> summarize_conversation_for_recap(
    Database& db, std::string_view session_id, std::string_view transcript, SettingsReader const& read_settings,
    std::chrono::milliseconds provider_time_limit = providers::kProviderRequestTimeLimit);

}  // namespace ravel::changelog
