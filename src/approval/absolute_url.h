// AbsoluteUrl: the parts of an absolute URL, read the way browsers read one
// (scheme and host lower-cased, default ports dropped, unsafe characters
// percent-encoded), for origin checks, links to open and file locations.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ravel::approval {

/// An absolute URL split into its parts.
struct AbsoluteUrl {
    std::string scheme;    ///< lower case, without ":"
    std::string userinfo;  ///< "user" or "user:password", empty when none
    std::string host;      ///< lower case; empty for "file:///..."
    std::optional<unsigned> port;  ///< none for the scheme's default port
    std::string path;      ///< begins with "/" for hierarchical URLs
    std::optional<std::string> query;     ///< without "?"
    std::optional<std::string> fragment;  ///< without "#"
    bool hierarchical = true;             ///< false for "data:", "mailto:" and the like

    /// The normalised text ("http://example.com/").
    std::string text() const;
};

/// The URL, or none when text is not an absolute URL (no scheme, a relative
/// reference, an empty or malformed host, a bad port).
std::optional<AbsoluteUrl> parse_absolute_url(std::string_view text);

/// The local path of a file URL: none unless the scheme is "file" and the
/// host is empty or "localhost". Percent-escapes are decoded.
std::optional<std::filesystem::path> file_url_to_path(AbsoluteUrl const& url);
/// The path of any hierarchical URL without a host (or with "localhost"),
/// whatever its scheme; its percent-escapes decoded.
std::optional<std::filesystem::path> url_to_local_path(AbsoluteUrl const& url);

/// One path segment as a URL writes it: C0 controls, DEL, non-ASCII bytes,
/// the space and " # % / < > ? \ ` { } percent-encoded.
std::string encode_path_segment(std::string_view segment);
/// The "file:" URL of an absolute path (each component one encoded segment),
/// ending in "/" for a directory; none for a relative path.
std::optional<std::string> path_to_file_url(std::filesystem::path const& path, bool directory = false);

}  // namespace ravel::approval
