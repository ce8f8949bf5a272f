// The one direct client of the LLM providers' HTTP APIs (Anthropic Messages,
// OpenAI Chat Completions, Gemini generateContent, OpenRouter chat
// completions): one system text and one prompt to one model, the reply text
// with its token counts or one worded error. It keeps no state, retries
// nothing and logs no API call; callers record their calls themselves. Each
// provider is reached at the "providerEndpoints" entry of its name, a key
// only at an https address or on this machine; every request is bounded
// (120 s by default); an answer's text blocks are joined, thinking blocks
// skipped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/json_fwd.h"
#include "providers/service_endpoints.h"

namespace ravel::providers {

/// A provider's reply: its text exactly as returned and its token counts.
struct ProviderReply {
    std::string text;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

/// A reply, or the one error text of a failed call.
using ProviderResult = std::expected<ProviderReply, std::string>;

/// The bound of one provider request, from connecting until the body is read.
inline constexpr std::chrono::milliseconds kProviderRequestTimeLimit{120'000};

/// The HTTP client of provider calls: where each provider's API lives and
/// how long one request may take. Cheap to copy; callers may share one.
struct ProviderClient {
    ServiceEndpoints endpoints;
    std::chrono::milliseconds time_limit = kProviderRequestTimeLimit;

    /// The built-in endpoints with the user's "providerEndpoints" overrides
    /// (the built-in ones when the settings cannot be read).
    static ProviderClient from_current_settings();
};

/// "off", "low", "medium" or "high": the level trimmed and ASCII-lower-cased;
/// every other text counts as "off".
std::string normalize_thinking(std::string_view level);

/// "Anthropic", "OpenAI", "Gemini", "OpenRouter" for the four provider names;
/// empty for any other name.
std::string_view provider_label(std::string_view provider);

Json build_anthropic_body(std::string_view model, std::string_view system, std::string_view prompt,
                          std::string_view thinking);
Json build_openai_body(std::string_view model, std::string_view system, std::string_view prompt,
                       std::string_view thinking, bool json_output);
/// The model travels in the URL, not in the body.
Json build_gemini_body(std::string_view model, std::string_view system, std::string_view prompt, std::string_view thinking,
                       bool json_output);
Json build_openrouter_body(std::string_view model, std::string_view system, std::string_view prompt);

/// The error text of a failed provider answer: the JSON "error" → "message"
/// (cut to 300 bytes, with its non-negative integer "code" or the status
/// digits), an HTML error page (with its title when it has one), or the body
/// cut to 500 bytes; label is the provider as the text names it.
std::string extract_api_error(std::string_view label, long status, std::string_view body);

ProviderResult call_anthropic(ProviderClient const& client, std::string_view api_key, std::string_view model,
                              std::string_view system, std::string_view prompt, std::string_view thinking);
/// OpenAI asked for one JSON object.
ProviderResult call_openai(ProviderClient const& client, std::string_view api_key, std::string_view model,
                           std::string_view system, std::string_view prompt, std::string_view thinking);
/// OpenAI asked for free text.
ProviderResult call_openai_text(ProviderClient const& client, std::string_view api_key, std::string_view model,
                                std::string_view system, std::string_view prompt, std::string_view thinking);
ProviderResult call_openai_with_format(ProviderClient const& client, std::string_view api_key, std::string_view model,
                                       std::string_view system, std::string_view prompt, std::string_view thinking,
                                       bool json_output);
/// Gemini asked for JSON output.
ProviderResult call_gemini(ProviderClient const& client, std::string_view api_key, std::string_view model,
                           std::string_view system, std::string_view prompt, std::string_view thinking);
/// Gemini asked for free text.
ProviderResult call_gemini_text(ProviderClient const& client, std::string_view api_key, std::string_view model,
                                std::string_view system, std::string_view prompt, std::string_view thinking);
ProviderResult call_gemini_with_format(ProviderClient const& client, std::string_view api_key, std::string_view model,
                                       std::string_view system, std::string_view prompt, std::string_view thinking,
                                       bool json_output);
/// OpenRouter takes no thinking level.
ProviderResult call_openrouter(ProviderClient const& client, std::string_view api_key, std::string_view model,
                               std::string_view system, std::string_view prompt);

/// Dispatches by provider name, JSON output where the provider offers it;
/// "Unknown provider: {}" for any other name, with no request sent.
ProviderResult call_provider(ProviderClient const& client, std::string_view provider, std::string_view api_key,
                             std::string_view model, std::string_view system, std::string_view prompt,
                             std::string_view thinking);
/// call_provider with a fresh client of the current settings.
ProviderResult call_provider(std::string_view provider, std::string_view api_key, std::string_view model,
                             std::string_view system, std::string_view prompt, std::string_view thinking);
/// The free-text choice: call_anthropic, call_openai_text, call_gemini_text
/// or call_openrouter by name; "Unknown provider: {}" otherwise.
ProviderResult call_provider_text(ProviderClient const& client, std::string_view provider, std::string_view api_key,
                                  std::string_view model, std::string_view system, std::string_view prompt,
                                  std::string_view thinking);

/// The User-Agent of every request: "Ravelthorn/1.35.0".
std::string user_agent();

}  // namespace ravel::providers
