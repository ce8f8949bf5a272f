// Whether a request's Host or Origin names this machine's loopback: what a
// loopback server checks to tell a local client from a web page of another
// site (reached directly or through a DNS-rebinding host name).
#pragma once

#include <string_view>

namespace ravel {

/// "127.0.0.1", "localhost" or "[::1]" in any letter case, with an optional
/// port of up to five digits: a Host value, or the part of an origin after
/// its scheme.
bool is_loopback_authority(std::string_view authority);

/// An Origin value "http://" or "https://" followed by a loopback authority
/// and nothing else.
bool is_loopback_origin(std::string_view origin);

}  // namespace ravel
