/*
 * Both checks compare text without any name lookup: the origin check strips the scheme and passes
 * the rest to the authority check.
 */
#include "http/loopback_origin.h"

#include <algorithm>
#include <string>

#include "core/text.h"

namespace ravel {

bool is_loopback_authority(std::string_view authority) {
    std::string const text = to_lower_ascii(authority);
    for (std::string_view const host : {"127.0.0.1", "localhost", "[::1]"}) {
        if (!text.starts_with(host)) continue;
        std::string_view port = std::string_view(text).substr(host.size());
        if (port.empty()) return true;
        // Matching the start is not enough: "localhost.example.com" leaves ".example.com" and is
        // refused here.
        if (port.front() != ':') return false;
        port.remove_prefix(1);
        // A colon with no digits fails, and so does anything after the port, as in
        // "localhost:80/".
        return !port.empty() && port.size() <= 5 &&
               std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    return false;
}

bool is_loopback_origin(std::string_view origin) {
    for (std::string_view const scheme : {"http://", "https://"})
        if (origin.starts_with(scheme)) return is_loopback_authority(origin.substr(scheme.size()));
    return false;
}

}  // namespace ravel
