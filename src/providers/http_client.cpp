/*
 * Runs one HTTP request through libcurl and gives back a response or a failure. perform_http
 * checks the URL and headers, sets up an easy handle and points libcurl at a BodySink on its own
 * stack. While the transfer runs, on_header decides at the end of a response head whether the body
 * is skipped, streamed or collected, and append_body carries that out. The flags they leave tell
 * perform_http how to read libcurl's result code. With an HttpAbort the transfer runs in
 * perform_abortable instead, where another thread can end it.
 */
#include "providers/http_client.h"


#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "http/curl_library.h"

namespace ravel::providers {

namespace {

using CurlHandle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using CurlHeaders = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// State that the two callbacks, perform_abortable and perform_http share for one transfer. It owns
// nothing, so the response, the request and the handle must outlive it. perform_http fills the
// first six members by position, so their order must not change without changing that initialiser.
struct BodySink {
    std::string* body;
    std::size_t limit;
    CURL* handle = nullptr;
    http::CurlLibrary const* lib = nullptr;
    HttpRequest::BodyRead policy = HttpRequest::BodyRead::Always;
    bool follow_redirects = false;
    std::function<bool(std::string_view)> const* on_body = nullptr;
    HttpAbort const* abort = nullptr;
    bool saw_location = false;
    bool over_limit = false;
    bool skipped = false;     ///< the body was left unread on purpose
    bool streaming = false;   ///< a successful body goes to on_body
    bool error_body = false;  ///< an unsuccessful answer's body is being read whole
    bool aborted = false;     ///< ended by the abort switch or by on_body
};

bool wants_body(HttpRequest::BodyRead policy, long status) {
    switch (policy) {
        case HttpRequest::BodyRead::Always:
            return true;
        case HttpRequest::BodyRead::Only200:
            return status == 200;
        case HttpRequest::BodyRead::OnlyUnsuccessful:
            // A redirect that is not followed counts as unsuccessful here, so its body is read.
            return status < 200 || status > 299;
        case HttpRequest::BodyRead::Never:
            return false;
    }
    return true;
}

// At the end of each response head: an interim answer or a redirect that
// will be followed passes; for the final answer the body is skipped when
// the caller does not want it, and refused when its declared length is above
// the limit. Returning 0 ends the transfer before any of the body is read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t const n = size * count;
    std::string_view const line(data, n);
    // Header names are compared without regard to case. The Location is noted because libcurl
    // follows a redirect status only when there is one; without it the redirect is itself the
    // final answer.
    if (line.size() > 9 && to_lower_ascii(line.substr(0, 9)) == "location:") sink->saw_location = true;
    // Only the empty line that closes a head goes on to the decisions below.
    if (line != "\r\n" && line != "\n") return n;
    // Cleared for each head, so the Location of one hop is not taken for that of the next.
    bool const saw_location = std::exchange(sink->saw_location, false);
    long status = 0;
    sink->lib->easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return n;
    bool const redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    if (redirect && sink->follow_redirects && saw_location) return n;
    bool const success = status >= 200 && status <= 299;
    // Streaming is settled before the policy and the size check: with on_body set, a 2xx body is
    // neither skipped nor held to the limit.
    if (success && sink->on_body && *sink->on_body) {
        sink->streaming = true;
        return n;
    }
    if (!wants_body(sink->policy, status)) {
        // libcurl reports the early end as a write error; this flag lets perform_http return the
        // response as a normal one.
        sink->skipped = true;
        return 0;
    }
    // While this is set, perform_abortable lets a raised switch wait until the body has been read.
    sink->error_body = !success;
    // Stays negative when no length is declared, and append_body then enforces the limit as the
    // bytes come in. For a compressed answer this is the size before decoding, while append_body
    // counts decoded bytes, so both checks are needed.
    curl_off_t declared = -1;
    sink->lib->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    if (declared > 0 && static_cast<std::uint64_t>(declared) > sink->limit) {
        sink->over_limit = true;
        return 0;
    }
    return n;
}

std::size_t append_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t const n = size * count;
    if (sink->streaming) {
        // Between chunks the switch is looked at, so a steady stream cannot
        // hold off an abort.
        if ((sink->abort && sink->abort->raised()) || !(*sink->on_body)(std::string_view(data, n))) {
            // A false from on_body and a raised switch end the transfer in the same way and are
            // reported alike.
            sink->aborted = true;
            return 0;
        }
        return n;
    }
    // A body of exactly the limit passes: with a limit of 10 and 6 bytes held, a chunk of 4 is
    // kept and one of 5 is refused whole. What came before stays in the body.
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
    if (lib->url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    ParsedUrl out;
    char* part = nullptr;
    if (lib->url_get(handle.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
    // The part is libcurl's own allocation: it is copied first and then given back through the
    // library's free.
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
    // The bound includes the end of the text so that a trailing dot is noticed: for "127.0.0.1."
    // the last pass starts at 10, the size, finds an empty part and refuses the host.
    while (i <= host.size()) {
        std::size_t end = host.find('.', i);
        if (end == std::string_view::npos) end = host.size();
        std::string_view octet = host.substr(i, end - i);
        // At most three digits means value cannot pass 999, so the sum below cannot overflow.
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
    // Refuses spaces, control characters, the colon that ends a name, and all non-ASCII bytes,
    // which as unsigned values lie above 0x7F.
    for (unsigned char c : name)
        if (c <= ' ' || c >= 0x7F || c == ':') return false;
    // A line break would end the header and start another, and a zero byte would cut short the C
    // string handed to libcurl. An empty value and non-ASCII bytes are accepted.
    for (unsigned char c : value)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

std::string client_error_text(http::CurlLibrary const& lib, CURLcode code, char const* detail) {
    std::string text = lib.easy_strerror(code);
    // The error buffer stays empty when libcurl has nothing to add, and then the general text
    // stands alone.
    if (detail && *detail) {
        std::string_view d = trim(detail);
        if (!d.empty()) text += fmt::format(" ({})", d);
    }
    return text;
}

// The values of the sensitive headers, replaced wherever they occur in text.
std::string without_secrets(std::string text, HttpRequest const& request) {
    for (auto const& [name, value] : request.headers) {
        // An empty value would be found at every position, and the replacement loop would never
        // end.
        if (value.empty()) continue;
        bool sensitive = false;
        for (auto const& s : request.sensitive_headers) sensitive = sensitive || to_lower_ascii(s) == to_lower_ascii(name);
        if (!sensitive) continue;
        for (auto at = text.find(value); at != std::string::npos; at = text.find(value, at))
            text.replace(at, value.size(), "[redacted]");
    }
    return text;
}

using CurlMulti = std::unique_ptr<CURLM, CURLMcode (*)(CURLM*)>;
using CurlMime = std::unique_ptr<curl_mime, void (*)(curl_mime*)>;

// Runs the transfer on a multi handle so that the abort switch can wake its
// wait; ends early when the switch is raised outside an error body.
CURLcode perform_abortable(http::CurlLibrary const& lib, CURL* h, HttpAbort& abort, BodySink& sink) {
    CurlMulti multi(lib.multi_init(), lib.multi_cleanup);
    if (!multi) return CURLE_FAILED_INIT;
    if (lib.multi_add_handle(multi.get(), h) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLM* const m = multi.get();
    auto const wakeup = lib.multi_wakeup;
    // The wake-up runs on the thread that raises the switch; multi_wakeup is the libcurl multi
    // call made for use from another thread. If the switch is already up, attach refuses and the
    // transfer is never started.
    bool const attached = abort.attach([m, wakeup] { wakeup(m); });
    CURLcode result = CURLE_OK;
    if (!attached) {
        sink.aborted = true;
        result = CURLE_ABORTED_BY_CALLBACK;
    }
    while (attached) {
        int running = 0;
        if (lib.multi_perform(m, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        if (running == 0) {
            // No running transfer means only that it has ended. Whether it ended well is in the
            // message libcurl queued for it.
            int left = 0;
            while (CURLMsg* msg = lib.multi_info_read(m, &left))
                if (msg->msg == CURLMSG_DONE) result = msg->data.result;
            break;
        }
        // Looked at after multi_perform, so a head that has just arrived has already set
        // error_body. An unsuccessful answer can then be read out and its message kept, even
        // though the switch is up.
        if (sink.aborted || (abort.raised() && !sink.error_body)) {
            sink.aborted = true;
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        // Waits for socket activity, for at most a second. A wake-up sent between the check above
        // and this call is not lost, as libcurl then makes the poll return at once.
        if (lib.multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    // Must come before multi is destroyed on return: once detach is back, no other thread can use
    // m. The easy handle is then taken off while both handles still exist.
    abort.detach();
    lib.multi_remove_handle(m, h);
    return result;
}

}  // namespace

void HttpAbort::raise() {
    // Woken under the lock: detach() cannot return (and the transfer free its
    // handle) while the wake-up is being sent.
    std::lock_guard lock(mutex_);
    // Stays set, so an attach that comes later is refused and one switch covers requests not yet
    // started.
    raised_ = true;
    if (wake_) wake_();
}

bool HttpAbort::raised() const {
    std::lock_guard lock(mutex_);
    return raised_;
}

bool HttpAbort::attach(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Test and store share one lock: a raise either came first and is seen here, or comes later
    // and finds wake_ in place.
    if (raised_) return false;
    wake_ = std::move(wake);
    return true;
}

void HttpAbort::detach() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

std::string http_status_text(long status) {
    static constexpr std::pair<long, std::string_view> kReasons[] = {
        {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
        {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
        {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
        {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
        {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
        {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
        {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
        {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
        {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
        {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
        {425, "Too Early"}, {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
        {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
        {510, "Not Extended"}, {511, "Network Authentication Required"},
    };
    // 404 gives "404 Not Found"; a code outside the table, such as 299, gives "299 <unknown status
    // code>".
    for (auto const& [code, reason] : kReasons)
        if (code == status) return fmt::format("{} {}", status, reason);
    return fmt::format("{} <unknown status code>", status);
}

// Says whether a secret may be sent to the URL: over https to any host, over plain http only to a
// loopback host, where the traffic stays on this machine. A URL that cannot be parsed is refused,
// and so is every URL when libcurl is not available. perform_http does not ask this, so the caller
// has to.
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

// An HTTP error status is not a failure here: a 404 comes back as a response. Once a status is
// known, a timeout or an oversized body is also reported inside the response, so callers have to
// look at body_error as well as at the status.
std::expected<HttpResponse, HttpFailure> perform_http(HttpRequest const& request) {
    http::CurlLibrary const* lib = http::curl_library();
    if (!lib)
        return std::unexpected(HttpFailure{HttpFailure::Kind::ClientInit, "could not initialise the HTTP client"});
    // Kept for its host, which decides about the proxy further down.
    auto parsed = parse_url(request.url);
    if (!request_is_sendable(request) || !parsed)
        return std::unexpected(HttpFailure{HttpFailure::Kind::BadRequest, "invalid URL or header"});

    CurlHandle curl(lib->easy_init(), lib->easy_cleanup);
    if (!curl)
        return std::unexpected(HttpFailure{HttpFailure::Kind::ClientInit, "could not initialise the HTTP client"});
    CURL* const h = curl.get();
    char error_buffer[CURL_ERROR_SIZE] = {};
    HttpResponse response;
    BodySink sink{&response.body, request.body_limit, h, lib, request.read_body, request.follow_redirects};
    sink.on_body = &request.on_body;
    sink.abort = request.abort.get();

    lib->easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    lib->easy_setopt(h, CURLOPT_URL, request.url.c_str());
    lib->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are held to the same two schemes, so a Location cannot lead to a file or another
    // protocol.
    lib->easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    lib->easy_setopt(h, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    lib->easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    // Covers the whole transfer, connecting and streaming included. libcurl takes 0 as no limit.
    lib->easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.time_limit.count()));
    if (request.connect_time_limit)
        lib->easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_time_limit->count()));
    // Keeps libcurl from using signals for its timeouts, which would not suit a process with
    // several threads.
    lib->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    lib->easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    lib->easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    lib->easy_setopt(h, CURLOPT_HEADERDATA, &sink);
    if (request.user_agent) lib->easy_setopt(h, CURLOPT_USERAGENT, request.user_agent->c_str());
    // Answers may come compressed in any encoding the library can undo.
    lib->easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    if (is_loopback_host(parsed->host)) lib->easy_setopt(h, CURLOPT_PROXY, "");

    // libcurl keeps pointers to this list and to the mime data below instead of copying them, so
    // both live until the function returns.
    CurlHeaders headers(nullptr, lib->slist_free_all);
    for (auto const& [name, value] : request.headers) {
        // "Name;" is libcurl's form for a header sent with an empty value; "Name:" would remove
        // the header instead.
        std::string const line = value.empty() ? name + ";" : name + ": " + value;
        curl_slist* next = lib->slist_append(headers.get(), line.c_str());
        if (!next)
            return std::unexpected(HttpFailure{HttpFailure::Kind::ClientInit, "could not initialise the HTTP client"});
        (void)headers.release();
        // slist_append returns the head of the same list, so the old pointer is released first;
        // reset alone would free the list just extended. When the append fails, the list is still
        // owned and is freed on return.
        headers.reset(next);
    }
    if (headers) lib->easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    if (request.basic_auth) {
        lib->easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        lib->easy_setopt(h, CURLOPT_USERNAME, request.basic_auth->first.c_str());
        lib->easy_setopt(h, CURLOPT_PASSWORD, request.basic_auth->second.c_str());
    }
    CurlMime mime(nullptr, lib->mime_free);
    // Multipart parts win over the method and over both other bodies, which are then not looked
    // at.
    if (request.multipart) {
        mime.reset(lib->mime_init(h));
        if (!mime)
            return std::unexpected(HttpFailure{HttpFailure::Kind::ClientInit, "could not initialise the HTTP client"});
        for (auto const& part : *request.multipart) {
            curl_mimepart* p = lib->mime_addpart(mime.get());
            if (!p)
                return std::unexpected(HttpFailure{HttpFailure::Kind::ClientInit, "could not initialise the HTTP client"});
            lib->mime_name(p, part.name.c_str());
            // The length is given explicitly, so a part may hold zero bytes.
            lib->mime_data(p, part.data.data(), part.data.size());
            if (part.filename) lib->mime_filename(p, part.filename->c_str());
            if (part.content_type) lib->mime_type(p, part.content_type->c_str());
        }
        lib->easy_setopt(h, CURLOPT_MIMEPOST, mime.get());
    } else if (request.method == "POST") {
        lib->easy_setopt(h, CURLOPT_POST, 1L);
        // A form body wins over a raw one, and with neither the POST is empty. The expression
        // yields a temporary copy, which the reference keeps alive to the end of the branch.
        std::string const& body = request.form_body  ? *request.form_body
                                  : request.raw_body ? *request.raw_body
                                                     : std::string();
        // The size has to be set before the body: COPYPOSTFIELDS copies that many bytes, and
        // without it would stop at the first zero byte.
        lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
        lib->easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else if (request.method == "HEAD") {
        lib->easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "PUT" || request.method == "DELETE") {
        // Changes only the method word; the body comes from the fields below. A DELETE without a
        // raw body sends none.
        lib->easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        // A PUT always declares its length, an empty one included.
        if (request.raw_body || request.method == "PUT") {
            std::string const body = request.raw_body.value_or(std::string());
            lib->easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
            lib->easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
    } else {
        lib->easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode const code = request.abort ? perform_abortable(*lib, h, *request.abort, sink) : lib->easy_perform(h);
    long status = 0;
    lib->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    response.status = status;
    if (code == CURLE_OK) return response;
    // on_header cut the transfer on purpose, so the error code means nothing here: the status is
    // valid and the body is empty.
    if (sink.skipped) return response;
    if (sink.aborted) {
        // An abort still gives a response when a streamed or an unsuccessful body was under way,
        // as the status is then of use. While connecting, or while a successful body was being
        // collected, it is a failure.
        if (status == 0 || !(sink.streaming || sink.error_body))
            return std::unexpected(HttpFailure{HttpFailure::Kind::Aborted, "the request was aborted"});
        response.aborted = true;
        return response;
    }
    // Status 0 means that no response head arrived, so there is nothing to return but the reason.
    if (status == 0) {
        auto kind = code == CURLE_OPERATION_TIMEDOUT ? HttpFailure::Kind::TimedOut : HttpFailure::Kind::Transport;
        if (code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL) kind = HttpFailure::Kind::BadRequest;
        return std::unexpected(HttpFailure{kind, without_secrets(client_error_text(*lib, code, error_buffer), request)});
    }
    // The head arrived; the body did not come whole.
    response.body_too_large = sink.over_limit;
    response.body_error = sink.over_limit ? fmt::format("response body exceeds {} bytes", request.body_limit)
                                          : without_secrets(client_error_text(*lib, code, error_buffer), request);
    return response;
}

}  // namespace ravel::providers
