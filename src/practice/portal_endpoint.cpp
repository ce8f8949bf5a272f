/*
 * Turns a cabinet's optional portal URL into the address, XML namespace and action of a SOAP call,
 * or an error text when the scheme or host is missing.
 */
#include "practice/portal_endpoint.h"

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::practice {

Outcome<PortalEndpoint> resolve_portal_endpoint(std::optional<std::string_view> url) {
    PortalEndpoint out;
    std::string_view trimmed = url ? trim(*url) : std::string_view();
    if (trimmed.empty()) {
        out.endpoint = std::string(kDefaultPortalUrl);
        out.soap_namespace = std::string(kDefaultPortalNamespace);
    } else {
        std::string_view scheme;
        if (trimmed.starts_with("http://")) scheme = "http";
        else if (trimmed.starts_with("https://")) scheme = "https";
        else return std::unexpected(std::string("Portal URL must start with http:// or https://"));
        std::string_view rest = trimmed.substr(trimmed.find("://") + 3);
        // The host runs to the first slash, so a port stays part of it.
        std::string_view host = rest.substr(0, rest.find('/'));
        if (host.empty()) return std::unexpected(std::string("Portal URL is missing a host."));
        out.endpoint = std::string(trimmed);
        // The built-in host keeps its fixed namespace even under https, because a namespace is an
        // identifier that must match exactly, not an address.
        if (to_lower_ascii(host) == kDefaultPortalHost) out.soap_namespace = std::string(kDefaultPortalNamespace);
        else out.soap_namespace = fmt::format("{}://{}/", scheme, host);
    }
    out.soap_action = out.soap_namespace + "CautareDosare";
    return out;
}

}  // namespace ravel::practice
