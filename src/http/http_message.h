// The requests and answers of the loopback servers in a form of our own, so
// that the route handlers do not depend on the HTTP library; the library
// itself lives in a module loaded when the first server is set up.
#pragma once

#include <atomic>
#include <cstddef>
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
/// Sees an answer of status 400 or more before it is written; true when it
/// rewrote the answer (its status is kept either way).
using HttpErrorHandler = std::function<bool(HttpRequest const&, HttpResponse&)>;

namespace http {

/// The HTTP side of a loopback server: routing, request parsing and answers
/// over one accepted connection. Implemented by the HTTP module.
class HttpEngine {
public:
    virtual ~HttpEngine() = default;
    /// method is "GET", "POST" or "OPTIONS".
    virtual void add_route(std::string_view method, std::string const& path, HttpHandler handler) = 0;
    virtual void set_error_handler(HttpErrorHandler handler) = 0;
    virtual void set_body_limit(std::size_t bytes) = 0;
    /// Serves the requests of one connection (kept alive for a few requests)
    /// until it closes, fails, goes quiet or stopping is set.
    virtual void serve_connection(int fd, std::atomic<bool> const& stopping) = 0;
};

/// The module's file name, beside the executable, and its entry point: a
/// function returning a new engine (owned by the caller).
inline constexpr char kHttpModuleFile[] = "ravelthorn-http.so";
inline constexpr char kHttpModuleEntry[] = "ravel_http_engine_create";
using HttpEngineFactory = HttpEngine* (*)();

}  // namespace http

}  // namespace ravel
