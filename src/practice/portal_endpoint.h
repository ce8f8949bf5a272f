// The court portal's SOAP endpoint for a cabinet's portal URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "practice/json_files.h"

namespace ravel::practice {

/// The built-in Romanian court portal service.
inline constexpr std::string_view kDefaultPortalUrl = "http://portalquery.just.ro/query.asmx";
inline constexpr std::string_view kDefaultPortalHost = "portalquery.just.ro";
inline constexpr std::string_view kDefaultPortalNamespace = "http://portalquery.just.ro/";

/// Where and how a portal is called.
struct PortalEndpoint {
    std::string endpoint;
    std::string soap_namespace;
    std::string soap_action;
};

/// The built-in endpoint for none or a blank text; otherwise an http(s) URL
/// with a host.
Outcome<PortalEndpoint> resolve_portal_endpoint(std::optional<std::string_view> url);

}  // namespace ravel::practice
