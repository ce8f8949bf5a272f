// The HTTP module (built as its own shared object, loaded by the first
// loopback server): cpp-httplib's routing, parsing and answers over a
// connection the server accepted. Keeping the library out of the executable
// keeps it, OpenSSL's initialisation and the compression libraries it brings
// off the start of every process.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <httplib.h>

#include "http/http_message.h"

namespace ravel::http {

namespace {

constexpr int kReadTimeoutMs = 5'000;
constexpr int kWriteTimeoutMs = 5'000;
constexpr int kKeepAliveTimeoutMs = 5'000;
constexpr int kKeepAliveMaxRequests = 5;

int poll_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? p.revents : r;
    }
}

void address_of(sockaddr_storage const& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
        auto const& in = reinterpret_cast<sockaddr_in const&>(addr);
        ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        port = ntohs(in.sin_port);
    } else if (addr.ss_family == AF_INET6) {
        auto const& in6 = reinterpret_cast<sockaddr_in6 const&>(addr);
        ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        port = ntohs(in6.sin6_port);
    }
    ip = text;
}

// One accepted connection as cpp-httplib's stream, with a read buffer so the
// header parser's byte-by-byte reads do not each cost a system call.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(int fd) : fd_(fd) {}

    bool is_readable() const override { return buffered() > 0 || wait_readable(kReadTimeoutMs); }
    bool is_writable() const override { return (poll_fd(fd_, POLLOUT, kWriteTimeoutMs) & POLLOUT) != 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (buffered() == 0) {
            if (!wait_readable(kReadTimeoutMs)) return -1;
            ssize_t n;
            do {
                n = ::recv(fd_, buffer_, sizeof buffer_, 0);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        std::size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_ + begin_, n);
        begin_ += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(char const* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do {
            n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
    }
    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage addr{};
        socklen_t len = sizeof addr;
        if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, ip, port);
    }
    socket_t socket() const override { return fd_; }

    /// Waits for the next request of a kept-alive connection.
    bool wait_for_request(int timeout_ms) const { return buffered() > 0 || wait_readable(timeout_ms); }

private:
    std::size_t buffered() const { return end_ - begin_; }
    bool wait_readable(int timeout_ms) const { return (poll_fd(fd_, POLLIN, timeout_ms) & (POLLIN | POLLHUP)) != 0; }

    int fd_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

HttpRequest request_of(httplib::Request const& req) {
    HttpRequest out{req.method, req.path, req.body, {}};
    out.headers.reserve(req.headers.size());
    for (auto const& [name, value] : req.headers) out.headers.emplace_back(name, value);
    return out;
}

HttpResponse response_of(httplib::Response const& res) {
    HttpResponse out;
    out.status = res.status;
    out.body = res.body;
    return out;
}

// What the handler changed, back onto cpp-httplib's answer.
void apply(HttpResponse const& from, httplib::Response& res) {
    res.status = from.status;
    if (from.content_set) res.set_content(from.body, from.content_type.c_str());
    for (auto const& [name, value] : from.added_headers) res.set_header(name.c_str(), value);
}

// cpp-httplib's server with its request processing opened to our own
// connection loop (its accept loop and thread pool are not used).
class HttplibEngine final : public HttpEngine, private httplib::Server {
public:
    void add_route(std::string_view method, std::string const& path, HttpHandler handler) override {
        auto adapted = [handler = std::move(handler)](httplib::Request const& req, httplib::Response& res) {
            HttpResponse answer = response_of(res);
            handler(request_of(req), answer);
            apply(answer, res);
        };
        if (method == "GET")
            Get(path, std::move(adapted));
        else if (method == "POST")
            Post(path, std::move(adapted));
        else if (method == "OPTIONS")
            Options(path, std::move(adapted));
    }

    void set_error_handler(HttpErrorHandler handler) override {
        httplib::Server::set_error_handler(httplib::Server::HandlerWithResponse(
            [handler = std::move(handler)](httplib::Request const& req,
                                           httplib::Response& res) -> httplib::Server::HandlerResponse {
            HttpResponse answer = response_of(res);
            bool const rewritten = handler(request_of(req), answer);
            apply(answer, res);
            return rewritten ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
        }));
    }

    void set_body_limit(std::size_t bytes) override { set_payload_max_length(bytes); }

    void serve_connection(int fd, std::atomic<bool> const& stopping) override {
        ConnectionStream stream(fd);
        for (int left = kKeepAliveMaxRequests; left > 0 && !stopping; --left) {
            if (!stream.wait_for_request(kKeepAliveTimeoutMs)) break;
            bool connection_closed = false;
            bool ok = process_request(stream, left == 1, connection_closed, nullptr);
            if (!ok || connection_closed) break;
        }
    }
};

}  // namespace

}  // namespace ravel::http

extern "C" __attribute__((visibility("default"))) ravel::http::HttpEngine* ravel_http_engine_create() {
    return new ravel::http::HttplibEngine();
}
