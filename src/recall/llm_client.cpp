/*
 * Sends a recall request to the provider it names, waits for the answer up to a deadline, and
 * prices the tokens used. RealLlmClient::call picks a provider function, runs it on a pool task
 * and turns each failure into a configuration error. The small helpers look up keys and prices,
 * add token counts and word durations for messages.
 */
#include "recall/llm_client.h"

#include <limits>

#include <fmt/format.h>

#include "providers/provider_client.h"
#include "runtime/own_task.h"

namespace ravel::recall {

namespace summarizer = ravel::providers;

PriceList price_list(std::map<std::string, ModelPricing> const& pricing) { return {pricing.begin(), pricing.end()}; }

// Prices are per million tokens and the model name must match exactly. With prices 3 and 10,
// 2,000,000 input and 500,000 output tokens cost 2 * 3 + 0.5 * 10 = 11.
double price_of(PriceList const& prices, std::string const& model, std::uint32_t input_tokens,
                std::uint32_t output_tokens) {
    for (auto const& [name, price] : prices)
        if (name == model)
            return static_cast<double>(input_tokens) / 1'000'000.0 * price.input +
                   static_cast<double>(output_tokens) / 1'000'000.0 * price.output;
    return 0;
}

std::uint32_t add_tokens(std::uint32_t a, std::uint32_t b) {
    // Widened to 64 bits first, since a 32-bit sum would wrap: 4294967290 + 10 must give
    // 4294967295, not 4.
    std::uint64_t const sum = std::uint64_t{a} + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(sum);
}

std::string duration_text(std::chrono::milliseconds d) {
    auto const ms = d.count();
    if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
    if (ms < 1000) return fmt::format("{}ms", ms);
    // Whole seconds have returned above, so a nonzero decimal remains and stops the loop before
    // the point: 1500 ms goes from "1.500" to "1.5".
    auto text = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
    while (text.back() == '0') text.pop_back();
    return text + "s";
}

std::string provider_api_key(std::map<std::string, std::string> const& api_keys, std::string const& provider) {
    // An empty result for a missing key is what call() refuses with its "no API key" error.
    auto it = api_keys.find(provider == "google" ? std::string("gemini") : provider);
    return it == api_keys.end() ? std::string() : it->second;
}

RecallResult<LlmResponse> RealLlmClient::call(LlmRequest request, std::string const& api_key) {
    if (api_key.empty())
        return std::unexpected(RecallError::config(fmt::format("no API key configured for provider {}", request.provider)));
    // Fixed before the task is started, so any delay before it runs counts against the limit.
    auto const deadline = std::chrono::steady_clock::now() + request.timeout;
    using Call = summarizer::ProviderResult (*)(summarizer::ProviderClient const&, std::string_view, std::string_view,
                                                std::string_view, std::string_view, std::string_view);
    // json_output chooses between two functions for Gemini and OpenAI; for Anthropic it changes
    // nothing.
    Call provider_call = nullptr;
    if (request.provider == "anthropic")
        provider_call = &summarizer::call_anthropic;
    else if (request.provider == "google" || request.provider == "gemini")
        provider_call = request.json_output ? &summarizer::call_gemini : &summarizer::call_gemini_text;
    else if (request.provider == "openai")
        provider_call = request.json_output ? &summarizer::call_openai : &summarizer::call_openai_text;
    else
        return std::unexpected(RecallError::config(fmt::format("unknown provider: {}", request.provider)));

    summarizer::ProviderClient client{endpoints_, request.timeout};
    // The key and request are captured by copy because the task can outlive this call after a
    // timeout. The request is not moved, as it is still read below.
    auto future = start_on_own_task(pool_, [client, provider_call, key = api_key, request]() {
        return provider_call(client, key, request.model, request.system, request.user, request.thinking);
    });
    auto const timed_out = [&] {
        return RecallError::config(fmt::format("llm call timed out after {}", duration_text(request.timeout)));
    };
    if (future.wait_until(deadline) == std::future_status::timeout) return std::unexpected(timed_out());
    auto outcome = join_own_task(future);
    // Two layers can fail: joining the task here, and the provider's own result below.
    if (!outcome) return std::unexpected(RecallError::config(outcome.error()));
    if (!*outcome) {
        // The HTTP limit equals the request's, so it can expire just as the wait ends and arrive
        // as a provider error. Past the deadline, both cases give the same timeout message.
        if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(timed_out());
        return std::unexpected(RecallError::config(outcome->error()));
    }
    auto& reply = **outcome;
    LlmResponse response{std::move(reply.text), request.model, request.provider, 0, reply.input_tokens,
                         reply.output_tokens};
    // A model without a price entry costs 0; the answer is still returned.
    response.cost_usd = price_of(prices_, request.model, reply.input_tokens, reply.output_tokens);
    return response;
}

}  // namespace ravel::recall
