/*
 * Turns one GET into a call of the shared HTTP layer and reduces its answer to status and body, or
 * an error text.
 */
#include "monitoring/blocking_http_client.h"

#include "providers/http_client.h"

namespace ravel::monitoring {

std::expected<RenderHttpResponse, std::string> BlockingHttpClient::get(std::string const& url,
                                                                       std::string const& bearer,
                                                                       std::chrono::milliseconds time_limit) const {
    providers::HttpRequest request;
    request.url = url;
    request.time_limit = time_limit;
    request.headers.emplace_back("accept", "application/json");
    if (!bearer.empty()) {
        // Tested before the token is put into the request, so a refused address is not contacted;
        // an empty bearer skips this test.
        if (!providers::secret_destination_allowed(url))
            return std::unexpected(std::string("refusing to send an API key over plain http to another machine"));
        request.headers.emplace_back("authorization", "Bearer " + bearer);
        request.sensitive_headers.push_back("authorization");
    }
    auto response = providers::perform_http(request);
    if (!response) return std::unexpected(response.error().text);
    // A body error fails the call although a response came; the status itself is not judged here.
    if (response->body_error) return std::unexpected(*response->body_error);
    return RenderHttpResponse{static_cast<std::uint16_t>(response->status), std::move(response->body)};
}

}  // namespace ravel::monitoring
