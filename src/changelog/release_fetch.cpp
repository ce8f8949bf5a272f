/*
 * Downloads the release content of one version and hands it to the parser. The transport deals
 * with HTTP and reports a status and body, while fetch_with_transport decides what the status
 * means, so another transport can be put in its place.
 */
#include "changelog/release_fetch.h"

#include <fmt/format.h>

#include "providers/http_client.h"
#include "providers/provider_client.h"

namespace ravel::release_content {

namespace ap = providers;

std::expected<ReleaseContentHttpResponse, std::string> HttpReleaseContentTransport::get(std::string const& url) {
    ap::HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"Accept", "application/json"}};
    request.user_agent = providers::user_agent();
    request.follow_redirects = true;
    request.time_limit = time_limit_;
    request.body_limit = kMaxReleaseContentBytes;
    // Ties in with the status check below: the body is read for status 200 alone, so other answers
    // are passed on with an empty one.
    request.read_body = ap::HttpRequest::BodyRead::Only200;
    auto response = ap::perform_http(request);
    if (!response) {
        if (response.error().kind == ap::HttpFailure::Kind::ClientInit)
            return std::unexpected(fmt::format("Failed to configure release-content client: {}", response.error().text));
        return std::unexpected(fmt::format("Release-content request failed: {}", response.error().text));
    }
    auto const status = static_cast<std::uint16_t>(response->status);
    // A status other than 200 is not an error at this level; the caller has to see it to tell 404
    // apart.
    if (status != 200) return ReleaseContentHttpResponse{status, {}};
    if (response->body_too_large) return std::unexpected(std::string("Release-content response is too large"));
    if (response->body_error) return std::unexpected(fmt::format("Failed to read release content: {}", *response->body_error));
    return ReleaseContentHttpResponse{status, std::move(response->body)};
}

// The base must come without a trailing slash, as one is added here; version 1.2.3 gives
// "/release-content/1.2.3.json" after it.
std::string release_content_url(std::string_view base, std::string_view normalized_version) {
    return fmt::format("{}/release-content/{}.json", base, normalized_version);
}

std::expected<std::optional<ReleaseContent>, std::string> fetch_with_transport(std::string_view version,
                                                                               ReleaseContentTransport& transport,
                                                                               std::string_view base) {
    // Normalizing first keeps a malformed version out of the URL, and the same form is later
    // compared with the document's version.
    auto normalized = normalize_version(version);
    if (!normalized) return std::unexpected(normalized.error());
    auto response = transport.get(release_content_url(base, *normalized));
    if (!response) return std::unexpected(response.error());
    // A 404 is a success with no value: nothing is published for this version. Other statuses are
    // errors.
    if (response->status == 404) return std::optional<ReleaseContent>();
    if (response->status != 200) return std::unexpected(fmt::format("Release-content API returned HTTP {}", response->status));
    auto content = parse_release_content(*normalized, response->body);
    if (!content) return std::unexpected(content.error());
    return std::optional<ReleaseContent>(std::move(*content));
}

}  // namespace ravel::release_content
