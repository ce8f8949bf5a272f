/*
 * Splits a URL into normalised parts, writes such parts back as text, and decodes form-encoded
 * queries. parse_url works from left to right: scheme, authority, then the tail, where the
 * fragment is cut off before the query and the path is normalised last. Schemes that are not
 * special keep everything after the colon unparsed as the path. A malformed scheme, host or port
 * yields no value instead of a partial result.
 */
#include "cloud/url.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "core/percent_encoding.h"

namespace ravel::cloud {

namespace {

bool forbidden_host_byte(unsigned char c) {
    return c <= 0x20 || c == 0x7f || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// Percent-encodes the bytes a serialised path or query must not hold raw.
std::string encode_set(std::string_view text, std::string_view extra) {
    static char const* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Neither caller lists "%" in extra, so escapes already present pass through and are not
        // encoded twice. A space becomes %20.
        if (c <= 0x20 || c >= 0x7f || extra.find(static_cast<char>(c)) != std::string_view::npos) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string_view s) {
    if (s.size() < 2) return false;
    std::string lower(s);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Resolves dot segments on a stack: "/a/b/../c" gives "/a/c", and ".." at the root is ignored. A
// final dot segment leaves a trailing slash, so "/a/b/.." gives "/a/". The result starts with "/"
// even for empty input.
std::string normalise_path(std::string_view raw) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    if (!raw.empty() && raw[0] == '/') start = 1;
    bool trailing = false;
    while (true) {
        auto end = raw.find('/', start);
        std::string_view seg = raw.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        bool last = end == std::string_view::npos;
        if (double_dot(seg)) {
            if (!segments.empty()) segments.pop_back();
            trailing = last;
        } else if (single_dot(seg)) {
            trailing = last;
        } else {
            segments.emplace_back(seg);
            trailing = false;
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (auto const& s : segments) out += "/" + encode_set(s, "\"#<>?`{}");
    if (trailing || out.empty()) out += "/";
    return out;
}

}  // namespace

std::optional<ParsedUrl> parse_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces are dropped; tabs and line
    // breaks anywhere are removed.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text += c;

    auto colon = text.find(':');
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    ParsedUrl url;
    for (std::size_t i = 0; i < colon; ++i) {
        unsigned char c = text[i];
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
        url.scheme += static_cast<char>(std::tolower(c));
    }
    std::string rest = text.substr(colon + 1);
    // special() may be asked only now, once the scheme has been collected in lower case.
    if (!url.special()) {
        url.path = rest;
        return url;
    }
    std::replace(rest.begin(), rest.end(), '\\', '/');
    std::size_t i = 0;
    while (i < rest.size() && rest[i] == '/') ++i;
    // The authority is cut off first, so that an "@" or ":" in the path or query is not taken for
    // user info or a port.
    auto authority_end = rest.find_first_of("/?#", i);
    std::string authority = rest.substr(i, authority_end == std::string::npos ? std::string::npos : authority_end - i);
    std::string tail = authority_end == std::string::npos ? std::string() : rest.substr(authority_end);

    // The last "@" separates the host: in "a@b@host" the user name is "a@b".
    if (auto at = authority.rfind('@'); at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        auto sep = userinfo.find(':');
        url.username = userinfo.substr(0, sep);
        if (sep != std::string::npos) url.password = userinfo.substr(sep + 1);
        // An empty password counts as none, so "user:@host" reads the same as "user@host".
        if (url.password && url.password->empty()) url.password.reset();
    }
    std::string host_text = authority;
    std::string port_text;
    bool has_port = false;
    // Bracketed hosts are handled apart because their own colons would confuse the port split.
    // "[::1]:8080" gives host "[::1]", brackets kept, and port text "8080".
    if (!authority.empty() && authority[0] == '[') {
        auto close = authority.find(']');
        if (close == std::string::npos) return std::nullopt;
        host_text = authority.substr(0, close + 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            port_text = after.substr(1);
            has_port = true;
        }
        for (char c : host_text.substr(1, host_text.size() - 2))
            if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return std::nullopt;
        std::transform(host_text.begin(), host_text.end(), host_text.begin(),
                       [](unsigned char c) { return std::tolower(c); });
    } else {
        if (auto sep = authority.rfind(':'); sep != std::string::npos) {
            host_text = authority.substr(0, sep);
            port_text = authority.substr(sep + 1);
            has_port = true;
        }
        // Decoding precedes the check, so an escaped delimiter is caught too: "a%2Fb" becomes
        // "a/b" and is refused. A second colon, as in "host:80:90", stays in the host part and is
        // refused as well.
        host_text = percent_decode(host_text);
        for (auto& c : host_text) {
            if (forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    if (host_text.empty()) return std::nullopt;
    url.host = host_text;
    // A colon with nothing after it counts as no port.
    if (has_port && !port_text.empty()) {
        unsigned value = 0;
        auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The end check refuses trailing characters as in "80x", and ec reports digits too large
        // for unsigned.
        if (ec != std::errc() || end != port_text.data() + port_text.size() || value > 65535) return std::nullopt;
        unsigned default_port = url.scheme == "https" ? 443 : 80;
        // A default port is left unset, so https with and without 443 produce the same text.
        if (value != default_port) url.port = static_cast<std::uint16_t>(value);
    }

    std::string path = tail;
    // The fragment goes first because a "?" behind "#" belongs to it: "/p#a?b" has the fragment
    // "a?b" and no query.
    if (auto hash = path.find('#'); hash != std::string::npos) {
        url.fragment = path.substr(hash + 1);
        path.resize(hash);
    }
    if (auto q = path.find('?'); q != std::string::npos) {
        // A bare "?" gives a query that is present but empty, and text() writes the "?" back.
        url.query = encode_set(path.substr(q + 1), "\"#<>'");
        path.resize(q);
    }
    url.path = normalise_path(path);
    return url;
}

std::string ParsedUrl::text() const {
    if (!special()) return scheme + ":" + path;
    std::string out = scheme + "://";
    // A password without a user name still needs the "@" part, written as ":password@".
    if (!username.empty() || password) {
        out += username;
        if (password) out += ":" + *password;
        out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

// Pairs keep their order and duplicates. A part without "=" gets an empty value, and empty parts,
// as between two "&", are skipped.
std::vector<std::pair<std::string, std::string>> form_urlencoded_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::size_t start = 0;
    while (start <= query.size()) {
        auto end = query.find('&', start);
        std::string_view part = query.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!part.empty()) {
            // Only the first "=" splits, so "a=b=c" gives the name "a" and the value "b=c".
            auto eq = part.find('=');
            std::string name(part.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
            // Plus signs become spaces before decoding, so that an escaped plus survives:
            // "a+b%2Bc" gives "a b+c".
            std::replace(name.begin(), name.end(), '+', ' ');
            std::replace(value.begin(), value.end(), '+', ' ');
            pairs.emplace_back(percent_decode(name), percent_decode(value));
        }
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return pairs;
}

}  // namespace ravel::cloud
