// The HTTP module (built as its own shared object, loaded by the first
// loopback server): cpp-httplib's routing, parsing and answers over a
// connection the server accepted. Keeping the library out of the executable
// keeps it, OpenSSL's initialisation and the compression libraries it brings
// off the start of every process.
//
// What a client may send is bounded here, before cpp-httplib sees it: the
// request head is read whole into our own buffer, within a size and a time
// limit, and every request body is read through a counting receiver (after
// any decompression), whatever its framing.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <regex>
#include <string_view>
#include <vector>

#include <httplib.h>

#include "http/http_message.h"

namespace ravel::http {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kReadTimeoutMs = 5'000;
constexpr int kWriteTimeoutMs = 5'000;
constexpr auto kKeepAliveTimeout = std::chrono::milliseconds(5'000);
constexpr int kKeepAliveMaxRequests = 5;
constexpr auto kDefaultHeadDeadline = std::chrono::milliseconds(10'000);
// The request line, and the whole head with its header lines.
constexpr std::size_t kRequestLineLimit = 8 * 1024;
constexpr std::size_t kHeadLimit = 64 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
// How long a refused client is read (and its bytes dropped) after the answer,
// so that it sees the answer instead of a reset connection.
constexpr auto kLinger = std::chrono::milliseconds(2'000);

int poll_fd(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? p.revents : r;
    }
}

int millis_until(Clock::time_point until) {
    auto const left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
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

/// How waiting for a request head ended.
enum class HeadRead { Ready, Closed, Quiet, TimedOut, LineTooLong, TooLarge };

// One accepted connection as cpp-httplib's stream. The request head is read
// ahead into the buffer (so the header parser's byte-by-byte reads cost no
// system call and never wait); a body is read on demand, each read waiting
// at most kReadTimeoutMs.
class ConnectionStream final : public httplib::Stream {
public:
    explicit ConnectionStream(int fd) : fd_(fd) {}

    bool is_readable() const override { return buffered() > 0 || wait_readable(kReadTimeoutMs); }
    bool is_writable() const override { return (poll_fd(fd_, POLLOUT, kWriteTimeoutMs) & POLLOUT) != 0; }

    ssize_t read(char* ptr, size_t size) override {
        if (buffered() == 0) {
            if (!wait_readable(kReadTimeoutMs)) return -1;
            return receive(ptr, size);
        }
        std::size_t n = std::min(size, buffered());
        std::memcpy(ptr, buffer_.data() + begin_, n);
        begin_ += n;
        if (begin_ == end_) begin_ = end_ = 0;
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

    /// Reads until the buffer holds a whole request head. The first byte
    /// must come by quiet_until, the whole head by deadline.
    HeadRead read_head(Clock::time_point quiet_until, Clock::time_point deadline) {
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, buffered());
            end_ -= begin_;
            begin_ = 0;
        }
        std::size_t scanned = 0;
        for (;;) {
            std::string_view const seen(buffer_.data(), end_);
            std::size_t const line_end = seen.find('\n');
            if ((line_end == std::string_view::npos ? seen.size() : line_end) > kRequestLineLimit)
                return HeadRead::LineTooLong;
            std::size_t const head_end = seen.find("\r\n\r\n", scanned > 3 ? scanned - 3 : 0);
            if (head_end != std::string_view::npos)
                return head_end + 4 > kHeadLimit ? HeadRead::TooLarge : HeadRead::Ready;
            if (seen.size() >= kHeadLimit) return HeadRead::TooLarge;
            scanned = seen.size();
            int const wait_ms = millis_until(seen.empty() ? std::min(quiet_until, deadline) : deadline);
            if (wait_ms == 0) return seen.empty() ? HeadRead::Quiet : HeadRead::TimedOut;
            int const events = poll_fd(fd_, POLLIN, wait_ms);
            if (events < 0) return HeadRead::Closed;
            if (events == 0) continue;
            if (buffer_.size() < end_ + kReadChunk) buffer_.resize(end_ + kReadChunk);
            ssize_t const n = receive(buffer_.data() + end_, kReadChunk);
            if (n <= 0) return HeadRead::Closed;
            end_ += static_cast<std::size_t>(n);
        }
    }

    /// Writes all of text, as far as the client takes it.
    void write_all(std::string_view text) {
        while (!text.empty()) {
            ssize_t const n = write(text.data(), text.size());
            if (n <= 0) return;
            text.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    /// Ends the answer, then reads and drops what the client still sends
    /// until it closes or kLinger has passed.
    void linger() {
        ::shutdown(fd_, SHUT_WR);
        begin_ = end_ = 0;
        auto const until = Clock::now() + kLinger;
        char sink[kReadChunk];
        for (;;) {
            int const wait_ms = millis_until(until);
            if (wait_ms == 0 || poll_fd(fd_, POLLIN, wait_ms) <= 0) return;
            if (receive(sink, sizeof sink) <= 0) return;
        }
    }

private:
    std::size_t buffered() const { return end_ - begin_; }
    bool wait_readable(int timeout_ms) const { return (poll_fd(fd_, POLLIN, timeout_ms) & (POLLIN | POLLHUP)) != 0; }
    ssize_t receive(char* ptr, std::size_t size) const {
        ssize_t n;
        do {
            n = ::recv(fd_, ptr, size, 0);
        } while (n < 0 && errno == EINTR);
        return n;
    }

    int fd_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The answer to a head that is not taken, written before cpp-httplib sees it.
std::string_view refusal_of(HeadRead head) {
    switch (head) {
        case HeadRead::TooLarge:
            return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        case HeadRead::LineTooLong:
            return "HTTP/1.1 414 URI Too Long\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        case HeadRead::TimedOut:
            return "HTTP/1.1 408 Request Timeout\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        default:
            return {};
    }
}

// The connection the calling thread serves (each connection has a thread of
// its own), as the routing and body hooks see it.
struct ServedConnection {
    ConnectionControl& control;
    bool close_after = false;  // the answer ends the connection
};
thread_local ServedConnection* t_connection = nullptr;

// The current answer ends its connection: a request body may be left unread.
void close_after(httplib::Response& res) {
    res.set_header("Connection", "close");
    if (t_connection) t_connection->close_after = true;
}

bool carries_body(httplib::Request const& req) {
    if (req.has_header("Transfer-Encoding")) return true;
    return req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0";
}

enum class BodyRead { Whole, TooLarge, Failed };

// The length a request declares, when it is a plain decimal; none for a
// chunked body. Too large to count reads as the largest length.
std::optional<std::uint64_t> declared_length(httplib::Request const& req) {
    if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) return std::nullopt;
    std::string const text = req.get_header_value("Content-Length");
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t const digit = static_cast<std::uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
        value = value * 10 + digit;
    }
    return value;
}

// Reads the body whole into body, counting what arrives after decoding the
// transfer framing and any content encoding; kept counts what was kept.
BodyRead read_body(httplib::Request const& req, httplib::ContentReader const& reader, std::size_t limit,
                   std::string& body, std::atomic<std::uint64_t>& kept) {
    if (auto length = declared_length(req)) {
        if (*length > limit) return BodyRead::TooLarge;
        // Room for what is declared, up to a size a client that sends
        // nothing cannot make us hold for long.
        body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReadChunk * 64)));
    }
    // cpp-httplib parses a multipart body itself; the routes take every body
    // as its bytes, so the media type is out of its sight while it reads.
    // (The request object is cpp-httplib's own, not a constant one.)
    auto& request = const_cast<httplib::Request&>(req);
    std::vector<httplib::Headers::node_type> media_types;
    while (request.headers.find("Content-Type") != request.headers.end())
        media_types.push_back(request.headers.extract("Content-Type"));
    bool over = false;
    bool const read = reader([&](char const* data, std::size_t size) {
        if (size > limit - body.size()) {
            over = true;
            return false;
        }
        body.append(data, size);
        kept += size;
        return true;
    });
    for (auto& node : media_types) request.headers.insert(std::move(node));
    if (over) return BodyRead::TooLarge;
    return read ? BodyRead::Whole : BodyRead::Failed;
}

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

void run_handler(HttpHandler const& handler, HttpRequest request, httplib::Response& res) {
    HttpResponse answer = response_of(res);
    handler(request, answer);
    apply(answer, res);
}

// cpp-httplib's server with its request processing opened to our own
// connection loop (its accept loop and thread pool are not used).
class HttplibEngine final : public HttpEngine, private httplib::Server {
public:
    HttplibEngine() {
        set_pre_routing_handler([this](httplib::Request const& req, httplib::Response& res) {
            return before_routing(req, res);
        });
    }

    void add_route(std::string_view method, std::string const& path, HttpHandler handler, BodyGate gate) override {
        routes_.push_back(Route{std::string(method), std::regex(path)});
        if (method == "POST") {
            Post(path, [this, handler = std::move(handler), gate = std::move(gate)](
                           httplib::Request const& req, httplib::Response& res, httplib::ContentReader const& reader) {
                receive_post(handler, gate, req, res, reader);
            });
            return;
        }
        auto adapted = [handler = std::move(handler)](httplib::Request const& req, httplib::Response& res) {
            run_handler(handler, request_of(req), res);
        };
        if (method == "GET")
            Get(path, std::move(adapted));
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

    void set_body_limit(std::size_t bytes) override {
        body_limit_ = bytes;
        set_payload_max_length(bytes);
    }

    void set_head_deadline(std::chrono::milliseconds deadline) override { head_deadline_ = deadline; }

    std::uint64_t body_bytes_read() const override { return body_bytes_read_.load(); }

    void serve_connection(int fd, ConnectionControl& control) override {
        ConnectionStream stream(fd);
        ServedConnection served{control};
        t_connection = &served;
        for (int left = kKeepAliveMaxRequests; left > 0 && !control.stopping(); --left) {
            control.reading();
            auto const start = Clock::now();
            HeadRead const head = stream.read_head(start + kKeepAliveTimeout, start + head_deadline_);
            if (control.evicted() || control.stopping()) break;
            if (head != HeadRead::Ready) {
                if (auto refusal = refusal_of(head); !refusal.empty()) {
                    stream.write_all(refusal);
                    stream.linger();
                }
                break;
            }
            served.close_after = false;
            bool connection_closed = false;
            bool const ok = process_request(stream, left == 1, connection_closed, nullptr);
            if (ok && served.close_after && !control.evicted()) {
                control.reading();
                stream.linger();
            }
            if (!ok || connection_closed || served.close_after || control.evicted()) break;
        }
        t_connection = nullptr;
    }

private:
    struct Route {
        std::string method;
        std::regex path;
    };

    bool has_route(std::string const& method, std::string const& path) const {
        std::string_view const wanted = method == "HEAD" ? std::string_view("GET") : std::string_view(method);
        return std::any_of(routes_.begin(), routes_.end(), [&](Route const& route) {
            return route.method == wanted && std::regex_match(path, route.path);
        });
    }

    // Before cpp-httplib routes a request: a request no route takes is
    // answered at once (cpp-httplib would first read its body, unbounded),
    // and a request whose body nothing reads ends its connection.
    HandlerResponse before_routing(httplib::Request const& req, httplib::Response& res) {
        bool const body = carries_body(req);
        if (!has_route(req.method, req.path)) {
            res.status = 404;
            if (body) close_after(res);
            return HandlerResponse::Handled;
        }
        if (req.method == "POST") return HandlerResponse::Unhandled;
        if (body) close_after(res);
        if (t_connection && !t_connection->control.answering()) {
            close_after(res);
            res.status = 503;
            return HandlerResponse::Handled;
        }
        return HandlerResponse::Unhandled;
    }

    void receive_post(HttpHandler const& handler, BodyGate const& gate, httplib::Request const& req,
                      httplib::Response& res, httplib::ContentReader const& reader) {
        // The gate judges the head first: a client it turns away is answered
        // before it has sent its body, and none of that body is kept.
        if (gate.head_check) {
            HttpResponse answer = response_of(res);
            gate.head_check(request_of(req), answer);
            if (answer.status != -1) {
                apply(answer, res);
                if (carries_body(req)) close_after(res);
                return;
            }
        }
        std::string body;
        switch (read_body(req, reader, std::min(body_limit_, gate.body_limit), body, body_bytes_read_)) {
            case BodyRead::TooLarge:
                res.status = 413;
                close_after(res);
                return;
            case BodyRead::Failed:
                if (res.status < 400) res.status = 400;
                close_after(res);
                return;
            case BodyRead::Whole:
                break;
        }
        if (t_connection && !t_connection->control.answering()) {
            res.status = 503;
            close_after(res);
            return;
        }
        HttpRequest request = request_of(req);
        request.body = std::move(body);
        run_handler(handler, std::move(request), res);
    }

    std::vector<Route> routes_;
    std::size_t body_limit_ = SIZE_MAX;
    std::atomic<std::uint64_t> body_bytes_read_{0};
    std::chrono::milliseconds head_deadline_ = kDefaultHeadDeadline;
};

}  // namespace

}  // namespace ravel::http

extern "C" __attribute__((visibility("default"))) ravel::http::HttpEngine* ravel_http_engine_create() {
    return new ravel::http::HttplibEngine();
}
