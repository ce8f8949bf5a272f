// The one way recall asks a language model: a request to Anthropic, OpenAI
// or Gemini through the shared provider functions, bounded by the request's
// time limit and priced from the settings' model price table. Nothing is
// written to the API call log; callers record model and cost themselves.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "providers/service_endpoints.h"
#include "recall/vault/recall_error.h"
#include "settings/settings_records.h"

namespace ravel {
class TaskPool;
}

namespace ravel::recall {

/// One recall request.
struct LlmRequest {
    std::string provider;  ///< "anthropic", "google", "gemini" or "openai"
    std::string model;
    std::string system;
    std::string user;
    std::string thinking;
    std::chrono::milliseconds timeout{30'000};
    /// Ask the provider for one JSON object (harvest, selection) rather than
    /// free text (the manifest).
    bool json_output = true;
};

/// One priced answer.
struct LlmResponse {
    std::string text;
    std::string model;
    std::string provider;
    double cost_usd = 0;
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
};

/// Asks a model; every failure is a configuration error of recall.
class LlmClient {
public:
    virtual ~LlmClient() = default;
    /// Blocks until the answer, a failure or the request's time limit.
    virtual RecallResult<LlmResponse> call(LlmRequest request, std::string const& api_key) = 0;
};

/// Model name → price per million input and output tokens.
using PriceList = std::vector<std::pair<std::string, ModelPricing>>;

/// The price list of the settings' "modelPricing".
PriceList price_list(std::map<std::string, ModelPricing> const& pricing);
/// The price of a call: the first entry for the model, else 0.
double price_of(PriceList const& prices, std::string const& model, std::uint32_t input_tokens,
                std::uint32_t output_tokens);
/// Two token counts added, saturating at the 32-bit maximum.
std::uint32_t add_tokens(std::uint32_t a, std::uint32_t b);
/// A duration as recall's messages write it: "30s", "1.5s", "200ms".
std::string duration_text(std::chrono::milliseconds d);

/// The client of the provider APIs at the settings' service addresses. Each
/// call builds its own HTTP client and runs on a pool task of its own; when
/// the time limit passes first, the call is abandoned (its HTTP limit, equal
/// to the request's, ends it soon after).
class RealLlmClient final : public LlmClient {
public:
    RealLlmClient(PriceList prices, ravel::providers::ServiceEndpoints endpoints, TaskPool& pool)
        : prices_(std::move(prices)), endpoints_(std::move(endpoints)), pool_(pool) {}
    RecallResult<LlmResponse> call(LlmRequest request, std::string const& api_key) override;

private:
    PriceList prices_;
    ravel::providers::ServiceEndpoints endpoints_;
    TaskPool& pool_;
};

/// The API key stored for a provider ("google" is kept under "gemini");
/// empty when none is stored.
std::string provider_api_key(std::map<std::string, std::string> const& api_keys, std::string const& provider);

}  // namespace ravel::recall
