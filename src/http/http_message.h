// The requests and answers of the loopback servers in a form of our own, so
// that the route handlers do not depend on the HTTP library; the library
// itself lives in a module loaded when the first server is set up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ravel {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

/// One parsed request. Header names compare without letter case.
struct HttpRequest {
    std::string method;
    std::string path;
    std::string body;
    HttpHeaders headers;

    bool has_header(std::string_view name) const;
    /// The first value of the header, or "" when it is absent.
    std::string get_header_value(std::string_view name) const;
};

/// The answer a handler builds. A status of -1 left by a handler becomes 200.
struct HttpResponse {
    int status = -1;
    std::string body;
    /// Set by set_content: the body and its Content-Type replace the answer's.
    bool content_set = false;
    std::string content_type;
    /// Headers added by the handler, in order.
    HttpHeaders added_headers;

    void set_content(std::string text, std::string type) {
        body = std::move(text);
        content_type = std::move(type);
        content_set = true;
    }
    void set_header(std::string name, std::string value) { added_headers.emplace_back(std::move(name), std::move(value)); }
};

using HttpHandler = std::function<void(HttpRequest const&, HttpResponse&)>;

/// What a POST route settles from a request's head, before its body is read.
struct BodyGate {
    /// Sees the request with its head alone (an empty body). An answer it
    /// gives (a status set) goes out at once, the body is never read and the
    /// connection closes; without one the body is read and the handler runs.
    HttpHandler head_check;
    /// The largest body the route reads, within the server's body limit; a
    /// larger one is answered 413 (a declared length before any of it is read).
    std::size_t body_limit = SIZE_MAX;
};
/// Sees an answer of status 400 or more before it is written; true when it
/// rewrote the answer (its status is kept either way).
using HttpErrorHandler = std::function<bool(HttpRequest const&, HttpResponse&)>;

namespace http {

/// One served connection as its server and the engine serving it share it:
/// the server's stop flag, and whether the connection is still reading its
/// request (the server may then close it to make room for a new client) or
/// is past that (a handler runs or the answer goes out), when it is left be.
class ConnectionControl {
public:
    explicit ConnectionControl(std::atomic<bool> const& stopping) : stopping_(stopping) { reading(); }

    bool stopping() const { return stopping_.load(); }

    /// The engine waits for, or reads, a request.
    void reading() {
        since_.store(std::chrono::steady_clock::now().time_since_epoch().count());
        int answering = kAnswering;
        phase_.compare_exchange_strong(answering, kReading);
    }
    /// The engine has read a request whole. False when the server took the
    /// connection back first.
    bool answering() {
        int expected = kReading;
        return phase_.compare_exchange_strong(expected, kAnswering) || expected == kAnswering;
    }
    /// The server takes back a connection still reading its request; false
    /// when it is past that, or already taken back.
    bool evict() {
        int expected = kReading;
        return phase_.compare_exchange_strong(expected, kEvicted);
    }
    bool is_reading() const { return phase_.load() == kReading; }
    bool evicted() const { return phase_.load() == kEvicted; }
    /// When the connection began waiting for the request it reads now.
    std::int64_t reading_since() const { return since_.load(); }

private:
    static constexpr int kReading = 0;
    static constexpr int kAnswering = 1;
    static constexpr int kEvicted = 2;
    std::atomic<bool> const& stopping_;
    std::atomic<int> phase_{kReading};
    std::atomic<std::int64_t> since_{0};
};

/// The HTTP side of a loopback server: routing, request parsing and answers
/// over one accepted connection. Implemented by the HTTP module.
class HttpEngine {
public:
    virtual ~HttpEngine() = default;
    /// method is "GET", "POST" or "OPTIONS"; gate is a POST route's.
    virtual void add_route(std::string_view method, std::string const& path, HttpHandler handler,
                           BodyGate gate) = 0;
    virtual void set_error_handler(HttpErrorHandler handler) = 0;
    /// The largest request body, counted as it arrives (chunked or not) and
    /// after decompression; a larger one is answered 413.
    virtual void set_body_limit(std::size_t bytes) = 0;
    /// How long a client may take to send a whole request head.
    virtual void set_head_deadline(std::chrono::milliseconds deadline) = 0;
    /// The bytes of request bodies read into memory so far.
    virtual std::uint64_t body_bytes_read() const = 0;
    /// Serves the requests of one connection (kept alive for a few requests)
    /// until it closes, fails, goes quiet, is taken back or the server stops.
    virtual void serve_connection(int fd, ConnectionControl& control) = 0;
};

/// The module's file name, beside the executable, and its entry point: a
/// function returning a new engine (owned by the caller).
inline constexpr char kHttpModuleFile[] = "ravelthorn-http.so";
inline constexpr char kHttpModuleEntry[] = "ravel_http_engine_create";
using HttpEngineFactory = HttpEngine* (*)();

}  // namespace http

}  // namespace ravel
