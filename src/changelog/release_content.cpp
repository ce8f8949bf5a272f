/*
 * Checks a downloaded release-content document and turns it into typed records. Parsing comes
 * first, then the limits that concern the whole document, then unique ids, then the fields of
 * single items; the first broken rule ends the work with its text. URLs are judged by libcurl's
 * parser, with a small scheme check of its own for forms that parser refuses.
 */
#include "changelog/release_content.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_set>

#include <fmt/format.h>

#include "core/text.h"
#include "http/curl_library.h"
#include "json/json.h"
#include "process/semver.h"

namespace ravel::release_content {

namespace {

bool blank(std::string_view text) { return trim(text).empty(); }

// The scheme of an absolute URL without an authority ("data:...",
// "mailto:..."), which libcurl does not parse but the URL standard accepts;
// none for text without a scheme.
std::optional<std::string> bare_scheme(std::string_view text) {
    auto colon = text.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    auto scheme = text.substr(0, colon);
    // The casts matter: the character functions of the C library are undefined for negative
    // values, which a plain char can hold for non-ASCII bytes.
    if (!std::isalpha(static_cast<unsigned char>(scheme[0]))) return std::nullopt;
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    return to_lower_ascii(scheme);
}

// The comparison is exact, so "Fix" with a capital also becomes "other". An unknown category thus
// does not reject the document.
std::string known_category(std::string const& category) {
    for (char const* known : {"feature", "improvement", "fix", "security", "other"})
        if (category == known) return category;
    return "other";
}

}  // namespace

// Apart from the trimming, the text is returned as written: " 1.2.3 " gives "1.2.3".
std::expected<std::string, std::string> normalize_version(std::string_view version) {
    std::string_view const trimmed = trim(version);
    if (!SemVer::parse(trimmed)) return std::unexpected(std::string("Invalid release version"));
    return std::string(trimmed);
}

// Ids are compared exactly as given, untrimmed and case-sensitive. The set holds views, so the
// strings behind them must outlive the call. An empty list passes.
std::expected<void, std::string> validate_unique_ids(std::vector<std::string_view> const& ids,
                                                     std::string_view label) {
    std::unordered_set<std::string_view> seen;
    for (auto id : ids) {
        if (blank(id)) return std::unexpected(fmt::format("{} item id cannot be empty", label));
        if (!seen.insert(id).second) return std::unexpected(fmt::format("Duplicate {} item id", label));
    }
    return {};
}

// Two messages are possible: "Invalid ... URL" for text that is no absolute URL, and "... must use
// HTTPS" for one that parses but has another scheme or no host.
std::expected<void, std::string> validate_https_url(std::string_view url, std::string_view label) {
    http::CurlLibrary const* lib = http::curl_library();
    if (!lib) return std::unexpected(fmt::format("Invalid {} URL", label));
    // The owner releases the handle on each return path below.
    std::unique_ptr<CURLU, decltype(lib->url_cleanup)> handle(lib->url(), lib->url_cleanup);
    std::string const text(url);
    // White space is refused before libcurl sees the text. The flag lets schemes that libcurl does
    // not support parse as well, so they reach the HTTPS check instead of counting as malformed.
    bool const parses = handle && text.find_first_of(" \t\r\n") == std::string::npos &&
                        lib->url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK;
    if (!parses) {
        // Special schemes need a host; any other scheme still parses, and
        // fails only for not being https.
        static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};
        // "mailto:x" has a scheme outside the list and is told to use HTTPS, whereas "https:"
        // without a host is reported as invalid.
        auto scheme = bare_scheme(text);
        if (scheme && std::find(std::begin(kSpecial), std::end(kSpecial), *scheme) == std::end(kSpecial) &&
            text.find_first_of(" \t\r\n") == std::string::npos)
            return std::unexpected(fmt::format("{} URL must use HTTPS", label));
        return std::unexpected(fmt::format("Invalid {} URL", label));
    }
    char* scheme = nullptr;
    char* host = nullptr;
    bool https = false;
    if (lib->url_get(handle.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) https = to_lower_ascii(scheme) == "https";
    // The host must be read before the two strings are freed below; both belong to this function
    // once libcurl has returned them.
    bool const has_host = lib->url_get(handle.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && *host;
    lib->free(scheme);
    lib->free(host);
    if (https && has_host) return {};
    return std::unexpected(fmt::format("{} URL must use HTTPS", label));
}

// The requested version must already be normalized, because it is compared with the document's
// version character by character.
std::expected<ReleaseContent, std::string> parse_release_content(std::string_view requested_version,
                                                                 std::string_view body) {
    // A repeated key makes the document invalid, rather than one of its values silently winning.
    auto value = parse_json(body, DuplicateKeys::Reject);
    if (!value) return std::unexpected(fmt::format("Invalid release-content response: {}", value.error().message));
    auto read = json::Reader<ReleaseContent>::read(*value);
    if (!read) return std::unexpected(fmt::format("Invalid release-content response: {}", read.error()));
    ReleaseContent content = std::move(*read);
    for (auto& note : content.release_notes) note.category = known_category(note.category);

    if (content.schema_version != 1) return std::unexpected(std::string("Unsupported release-content schema version"));
    if (content.version != requested_version)
        return std::unexpected(std::string("Release-content version does not match the requested update"));
    if (content.spotlight.size() > 30)
        return std::unexpected(std::string("Release content contains too many spotlight items"));
    if (content.release_notes.size() > 500)
        return std::unexpected(std::string("Release content contains too many release notes"));
    // Holds views into the content's own strings, so the content must not be changed while they
    // are in use. The list is cleared between the two checks, which lets a spotlight item and a
    // release note share an id.
    std::vector<std::string_view> ids;
    for (auto const& item : content.spotlight) ids.push_back(item.id);
    if (auto unique = validate_unique_ids(ids, "spotlight"); !unique) return std::unexpected(unique.error());
    ids.clear();
    for (auto const& note : content.release_notes) ids.push_back(note.id);
    if (auto unique = validate_unique_ids(ids, "release-note"); !unique) return std::unexpected(unique.error());
    for (auto const& item : content.spotlight) {
        if (blank(item.title) || blank(item.description))
            return std::unexpected(std::string("Spotlight title and description cannot be empty"));
        if (blank(item.media.alt)) return std::unexpected(std::string("Spotlight media alt text cannot be empty"));
        if (auto ok = validate_https_url(item.media.url, "spotlight media"); !ok) return std::unexpected(ok.error());
        // Poster and captions may be absent, but a URL that is present, even an empty one, has to
        // pass the same check.
        if (item.media.poster_url)
            if (auto ok = validate_https_url(*item.media.poster_url, "spotlight poster"); !ok)
                return std::unexpected(ok.error());
        if (item.media.captions_url)
            if (auto ok = validate_https_url(*item.media.captions_url, "spotlight captions"); !ok)
                return std::unexpected(ok.error());
        // Both bounds are allowed: 3000 and 30000 pass, 2999 and 30001 fail. An absent duration
        // passes.
        if (item.duration_ms && (*item.duration_ms < 3000 || *item.duration_ms > 30000))
            return std::unexpected(std::string("Spotlight duration must be between 3000 and 30000 ms"));
    }
    // A note's description is not checked, so it may be absent or blank.
    for (auto const& note : content.release_notes)
        if (blank(note.title)) return std::unexpected(std::string("Release-note title cannot be empty"));
    return content;
}

}  // namespace ravel::release_content
