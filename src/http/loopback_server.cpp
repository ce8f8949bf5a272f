#include "http/loopback_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_set>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/unique_fd.h"
#include "runtime/task_pool.h"

namespace ravel {

namespace {

constexpr int kReadTimeoutMs = 5'000;
constexpr int kWriteTimeoutMs = 5'000;
constexpr int kKeepAliveTimeoutMs = 5'000;
constexpr int kKeepAliveMaxRequests = 5;
constexpr auto kStopWait = std::chrono::seconds(5);

// The connection whose request the calling thread is serving.
thread_local int t_serving_fd = -1;

int poll_one(int fd, short events, int timeout_ms) {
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
    bool is_writable() const override { return (poll_one(fd_, POLLOUT, kWriteTimeoutMs) & POLLOUT) != 0; }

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
    bool wait_readable(int timeout_ms) const { return (poll_one(fd_, POLLIN, timeout_ms) & (POLLIN | POLLHUP)) != 0; }

    int fd_;
    char buffer_[4096];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// cpp-httplib's server with its request processing opened to our own
// connection loop (its accept loop and thread pool are not used).
class RoutedServer final : public httplib::Server {
public:
    bool serve_one(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
        return process_request(stream, close_connection, connection_closed, nullptr);
    }
};

}  // namespace

struct LoopbackServer::Impl {
    RoutedServer router;
    UniqueFd listen_fd;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::uint16_t port = 0;
    std::set<std::string, std::less<>> routes;
    std::function<bool(httplib::Request const&, httplib::Response&)> error_hook;

    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_set<int> live;  // connections being served
    bool accepting = false;

    void serve_connection(int fd);
    void accept_loop(TaskPool& pool, std::shared_ptr<Impl> self, std::function<void(std::string const&)> on_failure);
};

void LoopbackServer::Impl::serve_connection(int raw_fd) {
    UniqueFd fd(raw_fd);
    {
        std::lock_guard lock(mutex);
        if (stopping) return;
        live.insert(raw_fd);
    }
    int one = 1;
    ::setsockopt(raw_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ConnectionStream stream(raw_fd);
    for (int left = kKeepAliveMaxRequests; left > 0 && !stopping; --left) {
        if (!stream.wait_for_request(kKeepAliveTimeoutMs)) break;
        bool connection_closed = false;
        t_serving_fd = raw_fd;
        bool ok = router.serve_one(stream, left == 1, connection_closed);
        t_serving_fd = -1;
        if (!ok || connection_closed) break;
    }
    ::shutdown(raw_fd, SHUT_RDWR);
    {
        std::lock_guard lock(mutex);
        live.erase(raw_fd);
        fd.reset();  // closed under the lock, so stop() never shuts down a reused number
    }
    changed.notify_all();
}

void LoopbackServer::Impl::accept_loop(TaskPool& pool, std::shared_ptr<Impl> self,
                                       std::function<void(std::string const&)> on_failure) {
    std::optional<std::string> failure;
    while (!stopping) {
        pollfd fds[2] = {{listen_fd.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
        int r = ::poll(fds, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            failure = os_error_text(errno);
            break;
        }
        if (stopping || (fds[1].revents & POLLIN)) break;
        int fd = ::accept4(listen_fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            failure = os_error_text(err);
            break;
        }
        pool.spawn([self, fd] { self->serve_connection(fd); });
    }
    {
        std::lock_guard lock(mutex);
        accepting = false;
    }
    changed.notify_all();
    if (failure && !stopping && on_failure) on_failure(*failure);
}

LoopbackServer::LoopbackServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

LoopbackServer::~LoopbackServer() = default;

std::expected<std::shared_ptr<LoopbackServer>, LoopbackBindError> LoopbackServer::bind(std::uint16_t port) {
    auto fail = [](LoopbackBindError::Stage stage) {
        return std::unexpected(LoopbackBindError{stage, os_error_text(errno)});
    };
    auto impl = std::make_shared<Impl>();
    impl->listen_fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!impl->listen_fd) return fail(LoopbackBindError::Stage::Bind);
    int one = 1;
    ::setsockopt(impl->listen_fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(impl->listen_fd.get(), SOMAXCONN) != 0)
        return fail(LoopbackBindError::Stage::Bind);
    socklen_t len = sizeof addr;
    if (::getsockname(impl->listen_fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return fail(LoopbackBindError::Stage::Address);
    impl->port = ntohs(addr.sin_port);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) return fail(LoopbackBindError::Stage::Bind);
    impl->wake_read.reset(wake[0]);
    impl->wake_write.reset(wake[1]);

    Impl* raw = impl.get();
    impl->router.set_error_handler(httplib::Server::HandlerWithResponse(
        [raw](httplib::Request const& req, httplib::Response& res) -> httplib::Server::HandlerResponse {
        // cpp-httplib answers a known path with an unserved method 404.
        if (res.status == 404 && raw->routes.contains(req.path)) res.status = 405;
        bool rewritten = raw->error_hook && raw->error_hook(req, res);
        return rewritten ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
    }));
    return std::shared_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

httplib::Server& LoopbackServer::router() { return impl_->router; }

void LoopbackServer::note_route(std::string path) { impl_->routes.insert(std::move(path)); }

void LoopbackServer::set_error_hook(std::function<bool(httplib::Request const&, httplib::Response&)> hook) {
    impl_->error_hook = std::move(hook);
}

std::uint16_t LoopbackServer::port() const { return impl_->port; }

void LoopbackServer::start(TaskPool& pool, std::function<void(std::string const&)> on_failure) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->accepting || impl_->stopping) return;
        impl_->accepting = true;
    }
    auto impl = impl_;
    pool.spawn([impl, &pool, on_failure = std::move(on_failure)]() mutable {
        impl->accept_loop(pool, impl, std::move(on_failure));
    });
}

void LoopbackServer::stop() {
    if (!impl_ || impl_->stopping.exchange(true)) return;
    char byte = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_write.get(), &byte, 1);
    std::unique_lock lock(impl_->mutex);
    auto const deadline = std::chrono::steady_clock::now() + kStopWait;
    // The port closes once nothing accepts on it any more, so later callers
    // are refused instead of waiting in the backlog.
    impl_->changed.wait_until(lock, deadline, [&] { return !impl_->accepting; });
    if (!impl_->accepting) impl_->listen_fd.reset();
    for (int fd : impl_->live) ::shutdown(fd, SHUT_RDWR);
    impl_->changed.wait_until(lock, deadline, [&] { return impl_->live.empty(); });
}

std::function<bool()> LoopbackServer::current_client_gone_probe() {
    int fd = t_serving_fd;
    if (fd < 0) return [] { return false; };
    return [fd] { return (poll_one(fd, POLLRDHUP, 0) & (POLLRDHUP | POLLHUP | POLLERR)) != 0; };
}

}  // namespace ravel
