/*
 * Performs one blocking HTTP request through the function table of http::curl_library() and tells
 * a request that got no answer from one whose body was cut short. perform_http validates the URL
 * and headers, configures a fresh easy handle, collects the body through append_body and then
 * sorts the result. The decisions about a URL rest on parse_url, which uses libcurl's own parser.
 * No state is kept here between calls.
 */
#include "agents/providers/http_client.h"


#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/text.h"
#include "http/curl_library.h"

namespace ravel::agents::providers {

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct BodySink {
    std::string* body;
    std::size_t limit;
    bool over_limit = false;
};

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t const n = size * count;
    // A chunk is taken whole or not at all: with a limit of 10 and 8 bytes held, a chunk of 2
    // fits, while one of 4 would make 12 and is refused, leaving 8. The flag lets perform_http
    // name the limit as the cause.
    if (sink->body->size() + n > sink->limit) {
        sink->over_limit = true;
        return 0;  // ends the transfer with a write error
    }
    sink->body->append(data, n);
    return n;
}

struct ParsedUrl {
    std::string scheme;
    std::string host;
};

std::optional<ParsedUrl> parse_url(std::string_view url) {
    http::CurlLibrary const* lib = http::curl_library();
    if (!lib) return std::nullopt;
    CurlUrl handle(lib->url(), lib->url_cleanup);
    if (!handle) return std::nullopt;
    std::string const text(url);
    if (text.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    // With no flags set, libcurl refuses a URL without a scheme instead of guessing one.
    if (lib->url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    ParsedUrl out;
    char* part = nullptr;
    if (lib->url_get(handle.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
    out.scheme = to_lower_ascii(part);
    lib->free(part);
    part = nullptr;
    if (lib->url_get(handle.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
    out.host = to_lower_ascii(part);
    lib->free(part);
    return out;
}

bool is_loopback_host(std::string_view host) {
    if (host == "localhost" || host == "[::1]" || host == "::1") return true;
    // 127.0.0.0/8 in dotted form: four decimal parts, the first 127.
    if (!host.starts_with("127.")) return false;
    int parts = 0;
    std::size_t i = 0;
    while (i <= host.size()) {
        std::size_t end = host.find('.', i);
        if (end == std::string_view::npos) end = host.size();
        std::string_view octet = host.substr(i, end - i);
        if (octet.empty() || octet.size() > 3) return false;
        int value = 0;
        for (char c : octet) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
        ++parts;
        i = end + 1;
    }
    return parts == 4;
}

bool header_is_sendable(std::pair<std::string, std::string> const& header) {
    auto const& [name, value] = header;
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7F || c == ':') return false;
    // A line break would start another header, and a NUL would cut the line short when it is
    // passed on as a C string.
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

std::string client_error_text(http::CurlLibrary const& lib, CURLcode code, char const* detail) {
    std::string text = lib.easy_strerror(code);
    if (detail && *detail) {
        std::string_view d = trim(detail);
        if (!d.empty()) text += fmt::format(" ({})", d);
    }
    return text;
}

}  // namespace

// Plain http is accepted for loopback hosts alone, and an unreadable URL counts as not allowed.
// perform_http does not consult this, so a caller has to ask before it sends a secret.
bool secret_destination_allowed(std::string_view url) {
    auto parsed = parse_url(url);
    if (!parsed) return false;
    if (parsed->scheme == "https") return true;
    return parsed->scheme == "http" && is_loopback_host(parsed->host);
}

bool request_is_sendable(HttpRequest const& request) {
    auto parsed = parse_url(request.url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https")) return false;
    return std::all_of(request.headers.begin(), request.headers.end(), header_is_sendable);
}

std::expected<HttpResponse, HttpFailure> perform_http(HttpRequest const& request) {
    http::CurlLibrary const* lib = http::curl_library();
    if (!lib)
        return std::unexpected(HttpFailure{HttpFailure::Kind::ClientInit, "could not initialise the HTTP client"});
    // Parsed here as well because the proxy choice below needs the host.
    auto parsed = parse_url(request.url);
    if (!request_is_sendable(request) || !parsed)
        return std::unexpected(HttpFailure{HttpFailure::Kind::BadRequest, "invalid URL or header"});

    CurlHandle curl(lib->easy_init(), lib->easy_cleanup);
    if (!curl)
        return std::unexpected(HttpFailure{HttpFailure::Kind::ClientInit, "could not initialise the HTTP client"});
    CURL* const h = curl.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    BodySink sink{&response.body, request.body_limit};

    lib->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    lib->easy_setopt(h, CURLOPT_URL, request.url.c_str());
    lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets are held to the same schemes, so a Location header cannot lead to another
    // protocol.
    lib->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    lib->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Covers the whole transfer, from connecting to the last body byte; libcurl takes 0 as no
    // limit.
    lib->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
    lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    lib->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    // Answers may come compressed in any encoding the library can undo.
    lib->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (is_loopback_host(parsed->host)) lib->easy_setopt(h, CURLOPT_PROXY, "");

    CurlHeaders headers(nullptr, lib->slist_free_all);
    for (auto const& [name, value] : request.headers) {
        // A name followed by a semicolon is libcurl's form for a header with an empty value;
        // "Name:" would drop the header instead.
        std::string const line = value.empty() ? name + ";" : name + ": " + value;
        // Appending to a filled list returns the same head. Ownership is therefore released before
        // reset, which would otherwise free the list it is about to hold; on null the old list
        // stays owned and is freed on return.
        curl_slist* next = lib->slist_append(headers.get(), line.c_str());
        if (!next)
            return std::unexpected(HttpFailure{HttpFailure::Kind::ClientInit, "could not initialise the HTTP client"});
        (void)headers.release();
        headers.reset(next);
    }
    // libcurl keeps the pointer without copying the list, so headers has to live until
    // easy_perform returns.
    if (headers) lib->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.basic_auth) {
        lib->easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        lib->easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
        lib->easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
    }
    if (request.method == "POST") {
        lib->easy_setopt(h, CURLOPT_POST, 1L);
        std::string const& body = request.form_body ? *request.form_body : std::string();
        // The size has to come before the body: COPYPOSTFIELDS copies that many bytes at once, and
        // without a size it would stop at the first NUL.
        lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        lib->easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        // Every method other than "POST" is sent as GET.
        lib->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode const code = lib->easy_perform(h);
    long status = 0;
    lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    // An HTTP error such as 404 also passes here, as a response with that status.
    if (code == CURLE_OK) return response;
    // Status 0 means that no response head was received. A timeout at that point becomes TimedOut;
    // one after a 200 head returns a response with status 200, the bytes so far and body_error
    // set.
    if (status == 0) {
        auto kind = code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Kind::TimedOut : HttpFailure::Kind::Transport;
        if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) kind = HttpFailure::Kind::BadRequest;
        return std::unexpected(HttpFailure{kind, client_error_text(*lib, code, error_buffer)});
    }
    // The head arrived; the body did not come whole.
    response.body_error = sink.over_limit ? fmt::format("response body exceeds {} bytes", request.body_limit)
                                          : client_error_text(*lib, code, error_buffer);
    return response;
}

}  // namespace ravel::agents::providers
