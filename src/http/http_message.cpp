/*
 * Looks up request headers by a linear scan that ignores letter case, the first match winning.
 */
#include "http/http_message.h"

#include <strings.h>

namespace ravel {

namespace {

// Sizes are compared first, so "Host" does not match "Hosts", and b needs no closing NUL.
bool same_header_name(std::string const& a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), b.size()) == 0;
}

}  // namespace

bool HttpRequest::has_header(std::string_view name) const {
    for (auto const& header : headers)
        if (same_header_name(header.first, name)) return true;
    return false;
}

std::string HttpRequest::get_header_value(std::string_view name) const {
    for (auto const& header : headers)
        if (same_header_name(header.first, name)) return header.second;
    return {};
}

}  // namespace ravel
