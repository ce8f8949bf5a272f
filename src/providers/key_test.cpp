/*
 * Checks an API key by sending one GET to a read endpoint of the named provider and judging the
 * HTTP status alone. The branch on the provider picks the address and the header that carries the
 * key. A destination check then runs before the request, and from there on every failure goes
 * through one helper that logs the detail and returns it.
 */
#include "providers/key_test.h"

#include <spdlog/spdlog.h>

#include <fmt/format.h>

#include "providers/http_client.h"
#include "providers/provider_client.h"

namespace ravel::providers {

KeyTestResult test_api_key(std::string_view provider, std::string_view api_key, std::string_view /*model*/,
                           ServiceEndpoints const& endpoints, std::chrono::milliseconds time_limit) {
    HttpRequest request;
    request.method = "GET";
    request.user_agent = user_agent();
    request.time_limit = time_limit;
    // A success is decided by the status, so the body is wanted only for the error text of a
    // refusal.
    request.read_body = HttpRequest::BodyRead::OnlyUnsuccessful;
    std::string const key(api_key);
    if (provider == "anthropic") {
        request.url = endpoints.base(endpoint::kAnthropic) + "/v1/models";
        request.headers = {{"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
    } else if (provider == "openai") {
        request.url = endpoints.base(endpoint::kOpenAi) + "/v1/models";
        request.headers = {{"Authorization", "Bearer " + key}};
    } else if (provider == "gemini") {
        request.url = endpoints.base(endpoint::kGemini) + "/v1beta/models";
        request.headers = {{"x-goog-api-key", key}};
    } else if (provider == "openrouter") {
        request.url = endpoints.base(endpoint::kOpenRouter) + "/api/v1/key";
        request.headers = {{"Authorization", "Bearer " + key}};
    } else {
        // This return comes before the logging helper exists, so an unknown provider is reported
        // but not logged.
        return {false, fmt::format("Unknown provider: {}", provider)};
    }
    auto failed = [&](std::string detail) {
        spdlog::warn("[changelog::summarizer] API key test failed for {}: {}", provider, detail);
        return KeyTestResult{false, std::move(detail)};
    };
    // The headers already hold the key, so this check has to stand before perform_http.
    if (!secret_destination_allowed(request.url))
        return failed(fmt::format("{} request failed: the key is sent only to https addresses or to this machine",
                                  provider));
    auto response = perform_http(request);
    if (!response) {
        std::string why = response.error().kind == HttpFailure::Kind::TimedOut
                              ? std::string("operation timed out")
                              : response.error().text;
        return failed(fmt::format("{} request failed: {}", provider, why));
    }
    if (response->status >= 200 && response->status <= 299) return {true, std::nullopt};
    // A body that could not be read counts as empty, and the detail then rests on the status.
    std::string_view const body = response->body_error ? std::string_view() : std::string_view(response->body);
    return failed(extract_api_error(provider, response->status, body));
}

}  // namespace ravel::providers
