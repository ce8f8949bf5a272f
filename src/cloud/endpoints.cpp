/*
 * Turns the configured API address and web host into checked, normalised endpoints. Environment
 * variables replace settings, and production values fill what is still unset. Both values then go
 * through parse_url, and one bad value refuses the pair.
 */
#include "cloud/endpoints.h"

#include <cstdlib>

#include "cloud/url.h"
#include "settings/settings_store.h"

namespace ravel::cloud {

namespace {

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "[::1]" || host == "localhost"; }

std::optional<std::string> api_origin(std::string_view text) {
    auto url = parse_url(text);
    if (!url || !url->special() || !url->username.empty() || url->password || url->query || url->fragment ||
        url->path != "/")
        return std::nullopt;
    if (url->scheme == "http" && !loopback_host(url->host)) return std::nullopt;
    // With user, query and fragment ruled out, the text ends in the path "/". An https origin
    // given with port 443 comes back without the port, because the parser drops default ports.
    auto origin = url->text();
    origin.pop_back();  // the "/" of the empty path
    return origin;
}

std::optional<std::string> web_host(std::string_view text) {
    // Wrapping the text in a URL lets the parser check and lower-case it. A trailing slash in the
    // text makes the path "//", which is refused.
    auto url = parse_url("https://" + std::string(text) + "/");
    if (!url || url->port || !url->username.empty() || url->path != "/" || url->query) return std::nullopt;
    return url->host;
}

}  // namespace

std::optional<CloudEndpoints> resolve_endpoints(std::optional<std::string> const& api_base_url,
                                                std::optional<std::string> const& host) {
    auto api = api_origin(api_base_url ? *api_base_url : std::string(kProductionApiBaseUrl));
    auto web = web_host(host ? *host : std::string(kProductionWebHost));
    if (!api || !web) return std::nullopt;
    return CloudEndpoints{*api, *web};
}

std::optional<CloudEndpoints> current_endpoints() {
    std::optional<std::string> api, host;
    if (auto settings = get_settings()) {
        api = settings->cloud_api_base_url;
        host = settings->cloud_web_host;
    }
    // The variables win over the settings: test runs point them at a fake.
    if (char const* value = std::getenv("RAVELTHORN_CLOUD_API_BASE_URL"); value && *value) api = value;
    // An empty variable counts as unset and leaves the setting in force.
    if (char const* value = std::getenv("RAVELTHORN_CLOUD_WEB_HOST"); value && *value) host = value;
    return resolve_endpoints(api, host);
}

}  // namespace ravel::cloud
