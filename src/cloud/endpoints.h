// Where Ravelthorn Cloud is reached: the API origin and the web host, from
// the settings or the production values.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ravel::cloud {

inline constexpr std::string_view kProductionApiBaseUrl = "https://api.ravelthorn.dev";
inline constexpr std::string_view kProductionWebHost = "ravelthorn.dev";

/// The two addresses of the cloud service.
struct CloudEndpoints {
    std::string api_base_url;  ///< an origin, no trailing slash
    std::string web_host;      ///< a lower-case host name
};

/// The endpoints from the two optional settings; a value that is not an
/// https origin (or http on a loopback host) or not a host name is refused.
std::optional<CloudEndpoints> resolve_endpoints(std::optional<std::string> const& api_base_url,
                                                std::optional<std::string> const& web_host);

/// The endpoints the settings name now, the variables
/// RAVELTHORN_CLOUD_API_BASE_URL and RAVELTHORN_CLOUD_WEB_HOST taking
/// precedence; the production values when neither names one, none when a
/// value is invalid.
std::optional<CloudEndpoints> current_endpoints();

}  // namespace ravel::cloud
