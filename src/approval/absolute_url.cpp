/*
 * Parses absolute URLs into normalized parts, writes them back as text, and converts between file
 * URLs and local paths. Parsing strips stray whitespace, reads the scheme, cuts fragment and query
 * off the end, splits off the authority, and finally cleans the path; each step works on what the
 * earlier ones left, so their order matters. The web schemes and "file" follow browser-like rules,
 * such as treating a backslash as a slash, while other schemes keep more of their spelling. One
 * encoder with a character set per URL part serves both parsing and path conversion.
 */
#include "approval/absolute_url.h"

#include <charconv>
#include <vector>

#include "core/percent_encoding.h"
#include "core/text.h"

namespace ravel::approval {

namespace {

// Compares exactly, so the scheme must already be lower case, as the parser makes it.
bool is_special_scheme(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

// "file" and unknown schemes have no default, so any port given with them is kept.
std::optional<unsigned> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Percent-encodes the bytes a browser would not leave bare in this part.
enum class UrlPart { Path, Query, Fragment, Userinfo, OpaqueHost, Segment };

// Only Segment escapes "%". The other parts leave it alone, so an escape already in the input
// survives: "%20" in a path stays "%20" instead of becoming "%2520".
std::string encode_part(std::string_view text, UrlPart part, bool special) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Made unsigned first: where char is signed, a byte such as 0xC3 would be negative and
        // index before the hex table. The base rule escapes space, controls, DEL and non-ASCII
        // bytes, so the bytes C3 A9 become "%C3%A9".
        auto c = static_cast<unsigned char>(ch);
        bool encode = c < 0x21 || c >= 0x7F;
        switch (part) {
        case UrlPart::Path:
            encode = encode || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                     c == '}';
            break;
        case UrlPart::Query:
            // The apostrophe is escaped only for special schemes; elsewhere it stays bare in a
            // query.
            encode = encode || c == '"' || c == '#' || c == '<' || c == '>' || (special && c == '\'');
            break;
        case UrlPart::Fragment:
            encode = encode || c == '"' || c == '<' || c == '>' || c == '`';
            break;
        case UrlPart::OpaqueHost:
            break;
        case UrlPart::Segment:
            // Raw text of one path component goes in, so separators and "%" must be escaped or
            // decoding would give a different name: "a%20b" becomes "a%2520b".
            encode = encode || c == '"' || c == '#' || c == '%' || c == '/' || c == '<' || c == '>' || c == '?' ||
                     c == '\\' || c == '`' || c == '{' || c == '}';
            break;
        case UrlPart::Userinfo:
            encode = encode || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
                     c == '}' || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || c == '[' ||
                     c == '\\' || c == ']' || c == '^' || c == '|';
            break;
        }
        if (encode) {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

// Resolves "." and ".." segments (also their %2e spellings) of an absolute path.
std::string resolve_dot_segments(std::string_view path) {
    // Holds the segments kept so far. "/a/b/../c" collects a and b, drops b at "..", adds c and
    // gives "/a/c". Empty segments count as segments, so "/a//b" is unchanged.
    std::vector<std::string> segments;
    std::size_t start = 1;  // path begins with "/"
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view seg = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        std::string lower = to_lower_ascii(seg);
        bool last = end == std::string_view::npos;
        if (lower == "." || lower == "%2e") {
            // A final dot segment leaves an empty one behind, which keeps the trailing slash:
            // "/a/." gives "/a/".
            if (last) segments.emplace_back();
        } else if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
            // At the root there is nothing to drop, so "/../x" gives "/x".
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else {
            segments.emplace_back(seg);
        }
        if (last) break;
        start = end + 1;
    }
    std::string out;
    for (auto const& s : segments) {
        out.push_back('/');
        out += s;
    }
    return out.empty() ? "/" : out;
}

bool is_forbidden_host_char(unsigned char c) {
    // Applied after the host is decoded, so "%" here is one that decoding left behind, as in
    // "%2541".
    return c <= 0x20 || c == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' ||
           c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

// The forbidden host code points of an opaque host (other C0 controls are
// escaped instead).
bool is_forbidden_opaque_host_char(unsigned char c) {
    // "%" is allowed, unlike above, because opaque hosts are not decoded and may carry escapes.
    return c == 0 || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '#' || c == '/' || c == ':' ||
           c == '<' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' || c == '|';
}

}  // namespace

// An absent query or fragment prints nothing, but a present, empty one still prints its "?" or
// "#". The port appears only when the parser stored it, which it does not for a scheme's default.
std::string AbsoluteUrl::text() const {
    std::string out = scheme + ":";
    if (hierarchical) {
        out += "//";
        if (!userinfo.empty()) out += userinfo + "@";
        out += host;
        if (port) out += ":" + std::to_string(*port);
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<AbsoluteUrl> parse_absolute_url(std::string_view input) {
    // Leading and trailing C0 controls and spaces go; tabs and line breaks
    // anywhere are ignored.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
    std::string text;
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);

    // Without a letter first there is no scheme, so empty and relative input such as "/a/b" gives
    // none.
    if (text.empty() || !is_ascii_alpha(text[0])) return std::nullopt;
    std::size_t colon = 1;
    while (colon < text.size() && (is_ascii_alpha(text[colon]) || is_ascii_digit(text[colon]) ||
                                   text[colon] == '+' || text[colon] == '-' || text[colon] == '.'))
        ++colon;
    if (colon >= text.size() || text[colon] != ':') return std::nullopt;

    AbsoluteUrl url;
    url.scheme = to_lower_ascii(std::string_view(text).substr(0, colon));
    // The views taken from here on point into text, which must stay unchanged until parsing ends.
    std::string_view rest = std::string_view(text).substr(colon + 1);
    bool special = is_special_scheme(url.scheme);

    // The fragment and the query come off the end first.
    if (auto hash = rest.find('#'); hash != std::string_view::npos) {
        // Cutting at "#" before looking for "?" matters: in "p#b?c" the question mark belongs to
        // the fragment "b?c" and starts no query.
        url.fragment = encode_part(rest.substr(hash + 1), UrlPart::Fragment, special);
        rest = rest.substr(0, hash);
    }
    if (auto q = rest.find('?'); q != std::string_view::npos) {
        url.query = encode_part(rest.substr(q + 1), UrlPart::Query, special);
        rest = rest.substr(0, q);
    }

    auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
    std::string authority;
    bool has_authority = false;
    if (special) {
        std::size_t slashes = 0;
        while (slashes < rest.size() && is_slash(rest[slashes])) ++slashes;
        if (url.scheme == "file") {
            // "file:///p" and "file://host/p" carry an authority; "file:/p" does not.
            if (slashes >= 2) {
                rest.remove_prefix(2);
                has_authority = true;
            }
        } else {
            rest.remove_prefix(slashes);
            has_authority = true;
        }
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
        has_authority = true;
    }
    if (has_authority) {
        std::size_t end = 0;
        while (end < rest.size() && !is_slash(rest[end])) ++end;
        // The authority runs to the first slash, which for special schemes may be a backslash;
        // query and fragment are already gone.
        authority = std::string(rest.substr(0, end));
        rest.remove_prefix(end);
    }

    if (!special && !has_authority && (rest.empty() || rest[0] != '/')) {
        // An opaque URL such as "data:..." or "mailto:...".
        url.hierarchical = false;
        // Opaque text gets no dot resolution and no leading slash, since it is not a path
        // hierarchy.
        url.path = encode_part(rest, UrlPart::Fragment, false);
        return url;
    }

    if (has_authority) {
        std::string_view auth = authority;
        if (auto at = auth.rfind('@'); at != std::string_view::npos) {
            // The last "@" splits, so "a@b@host" has the host "host" and userinfo "a%40b". With a
            // colon this value is replaced below, split at the first one: "u:p:q" becomes
            // "u:p%3Aq".
            url.userinfo = encode_part(auth.substr(0, at), UrlPart::Userinfo, special);
            // A colon separating user and password stays readable.
            if (auto c = auth.substr(0, at).find(':'); c != std::string_view::npos)
                url.userinfo = encode_part(auth.substr(0, c), UrlPart::Userinfo, special) + ":" +
                               encode_part(auth.substr(c + 1, at - c - 1), UrlPart::Userinfo, special);
            auth.remove_prefix(at + 1);
        }
        std::string_view host = auth;
        std::string_view port;
        if (!auth.empty() && auth[0] == '[') {
            auto close = auth.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            // Brackets are handled apart because the colons inside are not port separators:
            // "[::1]:8080" gives host "[::1]" and port "8080".
            host = auth.substr(0, close + 1);
            std::string_view after = auth.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                port = after.substr(1);
            }
        } else if (auto c = auth.rfind(':'); c != std::string_view::npos) {
            // Splits at the last colon. A host with a further colon, as in "a:b:80", is refused by
            // the character checks below.
            host = auth.substr(0, c);
            port = auth.substr(c + 1);
        }
        // An empty port, as in "host:", counts as none.
        if (!port.empty()) {
            unsigned value = 0;
            // Every character is checked first because from_chars stops at the first non-digit and
            // would read "80x" as 80.
            for (char c : port)
                if (!is_ascii_digit(c)) return std::nullopt;
            auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
            if (ec != std::errc() || value > 65535) return std::nullopt;
            if (default_port(url.scheme) != value) url.port = value;
        }
        if (host.size() >= 2 && host.front() == '[') {
            // Skips the character checks, which would refuse the brackets and colons.
            url.host = to_lower_ascii(host);
        } else if (!special) {
            // An opaque host keeps its spelling; only bytes outside printable
            // ASCII are escaped.
            for (char c : host)
                if (is_forbidden_opaque_host_char(static_cast<unsigned char>(c))) return std::nullopt;
            url.host = encode_part(host, UrlPart::OpaqueHost, false);
        } else {
            // Decoding comes before the check so an escaped separator is judged as what it stands
            // for: "a%2Fb" becomes "a/b" and is refused.
            std::string decoded = to_lower_ascii(percent_decode(host));
            for (char c : decoded)
                if (is_forbidden_host_char(static_cast<unsigned char>(c))) return std::nullopt;
            url.host = std::move(decoded);
        }
        if (url.host == "localhost" && url.scheme == "file") url.host.clear();
        if (url.host.empty() && special && url.scheme != "file") return std::nullopt;
    }

    std::string path;
    for (char c : rest) path.push_back(special && c == '\\' ? '/' : c);
    if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
    // Encoding first does not hide dot segments: it leaves "%" alone, so "%2e" is still
    // recognized.
    url.path = resolve_dot_segments(encode_part(path, UrlPart::Path, special));
    return url;
}

std::optional<std::filesystem::path> file_url_to_path(AbsoluteUrl const& url) {
    if (url.scheme != "file") return std::nullopt;
    return url_to_local_path(url);
}

// Does not look at the scheme; a caller that needs a file URL uses file_url_to_path. A host other
// than localhost gives none, as its path is not on this machine.
std::optional<std::filesystem::path> url_to_local_path(AbsoluteUrl const& url) {
    if (!url.hierarchical || (!url.host.empty() && url.host != "localhost")) return std::nullopt;
    std::string decoded = percent_decode(url.path);
    // A NUL would end the name early in system calls that take C strings, so the path used would
    // differ from the one shown.
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(decoded);
}

std::string encode_path_segment(std::string_view segment) { return encode_part(segment, UrlPart::Segment, false); }

std::optional<std::string> path_to_file_url(std::filesystem::path const& path, bool directory) {
    // A relative path has no fixed place a file URL could name.
    if (!path.is_absolute()) return std::nullopt;
    std::string out = "file://";
    for (auto const& component : path.relative_path()) {
        // A trailing slash shows up as an empty last component; skipping it leaves the directory
        // flag to decide the ending.
        if (component.empty()) continue;
        out.push_back('/');
        out += encode_path_segment(component.native());
    }
    if (directory || out.size() == 7) out.push_back('/');
    return out;
}

}  // namespace ravel::approval
