// One HTTP request with libcurl, as the provider catalogue, the key probes,
// the LLM provider calls, the assistant chat, dictation and the preflight
// probes send them: a total time limit (or none, with a connection limit),
// redirects followed or not, an optional basic authentication, form, raw or
// multipart body and User-Agent, headers whose values are secrets; the
// answer's status and body, read only for the statuses the caller wants and
// never beyond its limit (a declared length above the limit is refused
// before any of the body is read), or handed on chunk by chunk as it
// arrives; a transfer another thread can end at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel::providers {

/// The time limit of every catalogue and key-test request.
inline constexpr std::chrono::milliseconds kProviderHttpTimeLimit{15'000};

/// A switch that ends a running transfer: raising it wakes the transfer's
/// wait at once. A transfer started after the raise ends at its start.
class HttpAbort {
public:
    /// Ends the transfer (while it waits for the answer's head or streams a
    /// successful body; an error body is still read whole).
    void raise();
    bool raised() const;

    /// Called by the transfer: how to wake it (none when it has ended).
    /// False when the switch was already raised.
    bool attach(std::function<void()> wake);
    void detach();

private:
    mutable std::mutex mutex_;
    bool raised_ = false;
    std::function<void()> wake_;
};

/// One part of a multipart form.
struct FormPart {
    std::string name;
    std::string data;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
};

/// What to send.
struct HttpRequest {
    std::string method = "GET";  ///< "GET", "POST", "PUT", "DELETE" or "HEAD"
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    /// Names (any case) of headers whose values are secrets: never part of
    /// an error text.
    std::vector<std::string> sensitive_headers;
    /// User and password of basic authentication, sent as stored.
    std::optional<std::pair<std::string, std::string>> basic_auth;
    /// An application/x-www-form-urlencoded body (POST only).
    std::optional<std::string> form_body;
    /// A body sent as it is (the caller names its Content-Type among the
    /// headers). Ignored when form_body is set.
    std::optional<std::string> raw_body;
    /// A multipart/form-data body (POST; the content type with its boundary
    /// is set by the client).
    std::optional<std::vector<FormPart>> multipart;
    /// The User-Agent header; none is sent when absent.
    std::optional<std::string> user_agent;
    /// Follow up to 10 redirects (http and https only); otherwise a
    /// redirect is the answer.
    bool follow_redirects = false;
    /// Covers connecting, the request, the answer's head and its body; zero
    /// means no limit.
    std::chrono::milliseconds time_limit = kProviderHttpTimeLimit;
    /// How long connecting may take (within time_limit); none: the library's.
    std::optional<std::chrono::milliseconds> connect_time_limit;
    /// A longer body is not read (its read fails); a declared length above
    /// it is refused before the body is read.
    std::size_t body_limit = 32 * 1024 * 1024;
    /// For which statuses the body is read; for the others the transfer ends
    /// after the head and the body stays empty.
    enum class BodyRead {
        Always,
        Only200,          ///< status 200 only
        OnlyUnsuccessful,  ///< statuses outside 200 to 299
        Never,             ///< the head only
    } read_body = BodyRead::Always;
    /// When set, the body of a successful answer (200 to 299) is handed to it
    /// chunk by chunk as it arrives instead of being kept; false ends the
    /// transfer (the answer is then marked aborted).
    std::function<bool(std::string_view chunk)> on_body;
    /// When set, raising it ends the transfer.
    std::shared_ptr<HttpAbort> abort;
};

/// An answer: its status and, unless reading it failed, its body.
struct HttpResponse {
    long status = 0;
    std::string body;
    /// Why the body could not be read completely (none when it was).
    std::optional<std::string> body_error;
    /// The body was longer than the limit, declared or as it arrived.
    bool body_too_large = false;
    /// The transfer was ended by the abort switch or by on_body.
    bool aborted = false;
};

/// Why no answer came.
struct HttpFailure {
    enum class Kind {
        ClientInit,  ///< the client could not be set up
        BadRequest,  ///< the address or a header cannot be sent
        Transport,   ///< connection, TLS or protocol failure before an answer
        TimedOut,    ///< the time limit passed before an answer
        Aborted,     ///< the abort switch was raised before an answer
    };
    Kind kind;
    std::string text;  ///< the client's own description
};

/// Sends the request and waits for the whole answer. Only http and https
/// addresses are sent; an address that does not parse or a header holding a
/// line break is a BadRequest and nothing is sent. Requests to this machine
/// never go through a proxy.
std::expected<HttpResponse, HttpFailure> perform_http(HttpRequest const& request);

/// A status as reason texts show it: "404 Not Found"; a code without a
/// standard reason phrase gives "{code} <unknown status code>".
std::string http_status_text(long status);

/// Whether the request can be sent at all: an http or https address that
/// parses, header names that are tokens and values without line breaks.
bool request_is_sendable(HttpRequest const& request);

/// Whether a secret may be sent to url: https anywhere, plain http only to
/// this machine (localhost, 127.0.0.0/8, ::1). An address that does not
/// parse is not such a place.
bool secret_destination_allowed(std::string_view url);

}  // namespace ravel::providers
