// OpenRouter's model catalogue as the assistant panels list it: each model
// reduced to its id, name, modalities, context length and prices per million
// tokens, kept in the application state for 900 seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "providers/service_endpoints.h"
#include "json/read.h"

namespace ravel {

class AppState;

/// One model of the list the front end receives.
struct OpenRouterModelResult {
    std::string id;
    std::string name;
    bool is_free = false;
    std::vector<std::string> input_modalities;
    std::vector<std::string> output_modalities;
    std::uint64_t context_length = 4096;
    double pricing_input = 0.0;   ///< US dollars per million input tokens
    double pricing_output = 0.0;  ///< US dollars per million output tokens
    bool operator==(OpenRouterModelResult const&) const = default;
};

}  // namespace ravel

namespace ravel::assistant_chat {

/// The bound of one catalogue request.
inline constexpr std::chrono::milliseconds kOpenRouterModelsTimeLimit{30'000};

/// One entry of OpenRouter's "data" array, as read.
struct ApiModel {
    std::string id;
    std::string name;
    std::optional<std::string> pricing_prompt;      ///< "pricing"."prompt"
    std::optional<std::string> pricing_completion;  ///< "pricing"."completion"
    bool has_pricing = false;
    std::optional<std::uint64_t> context_length;
    std::optional<std::vector<std::string>> input_modalities;
    std::optional<std::vector<std::string>> output_modalities;
};

/// Reads the models response; the reader's message when it is not one.
std::expected<std::vector<ApiModel>, std::string> parse_models_response(std::string_view body);
/// The front end's form of one model.
OpenRouterModelResult parse_model(ApiModel model);
/// A price text per token as a price per million tokens (0 when it does not
/// parse or is negative).
double price_per_million(std::string_view text);

/// The catalogue, from the 900-second cache of the application state or
/// fetched with the key; now is the monotonic clock's reading.
std::expected<std::vector<OpenRouterModelResult>, std::string> fetch_openrouter_models(
    AppState& state, std::string const& api_key, providers::ServiceEndpoints const& endpoints,
    std::function<std::chrono::steady_clock::time_point()> const& now = std::chrono::steady_clock::now);

}  // namespace ravel::assistant_chat

RAVEL_JSON_DECLARE(ravel::OpenRouterModelResult)
