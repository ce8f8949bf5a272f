// A small URL parser for the addresses of the sign-in: absolute http and
// https URLs with lower-cased hosts, default ports dropped, "." and ".."
// path segments resolved; and form-urlencoded query pairs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::cloud {

/// One parsed absolute URL.
struct ParsedUrl {
    std::string scheme;  ///< lower case
    std::string username;
    std::optional<std::string> password;
    std::string host;  ///< lower case; IPv6 in brackets; empty for other schemes
    std::optional<std::uint16_t> port;  ///< none when absent or the scheme's default
    std::string path;  ///< for other schemes, everything after "scheme:"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    /// The normalised text.
    std::string text() const;
    bool special() const { return scheme == "http" || scheme == "https"; }
};

/// Parses an absolute URL; none when it is not one.
std::optional<ParsedUrl> parse_url(std::string_view text);

/// The pairs of an application/x-www-form-urlencoded text, in order.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query);

}  // namespace ravel::cloud
