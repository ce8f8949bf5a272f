// The changelog summary exchange with a provider: the built-in system text,
// the prompt built from the captured turn, the call, and the reading, repair
// and validation of the provider's JSON answer.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "changelog/summary_types.h"
#include "providers/provider_client.h"

namespace ravel::changelog::summarizer {

/// The provider's answer as read from JSON, before validation.
struct RawSummarizeResponse {
    std::string headline;
    std::string description;
    std::string category;
    std::string technical_details;
    std::string tools_summary;
};

/// The built-in system text of the changelog summary.
std::string_view default_summary_system_text();

/// The user prompt of a turn: intent, tool operations, assistant summary and
/// evidence, each cut to its byte budget on a character boundary.
std::string build_prompt(SummarizeRequest const& request);

/// The answer read whole or between its outer braces; "Failed to parse AI
/// response as JSON: {}" with the whole reply otherwise.
std::expected<SummarizeResponse, std::string> parse_response(std::string_view reply);

/// The headline bounded, an unknown category read as "feature"; counts 0.
SummarizeResponse validate_response(RawSummarizeResponse const& raw);

/// One summary call: the custom system text when it is not blank, else the
/// built-in one; the reply parsed, with the call's token counts.
std::expected<SummarizeResponse, std::string> summarize_turn(providers::ProviderClient const& client,
                                                             std::string_view provider, std::string_view api_key,
                                                             std::string_view model,
                                                             std::optional<std::string> const& custom_system,
                                                             SummarizeRequest const& request);

}  // namespace ravel::changelog::summarizer
