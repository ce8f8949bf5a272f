#include "http/loopback_server.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/unique_fd.h"

namespace ravel {

namespace {

constexpr auto kStopWait = std::chrono::seconds(5);
// How long a new client waits for connections that gave way to end.
constexpr auto kRoomWait = std::chrono::milliseconds(250);

// The connection whose requests the calling thread is serving.
thread_local int t_serving_fd = -1;

int poll_one(int fd, short events, int timeout_ms) {
    pollfd p{fd, events, 0};
    for (;;) {
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0 && errno == EINTR) continue;
        return r > 0 ? p.revents : r;
    }
}

struct LoadedModule {
    http::HttpEngineFactory create = nullptr;
    std::string error;
};

// The HTTP module beside the executable, loaded once for the process (the
// handle is never closed: the engines it makes live as long as their servers).
LoadedModule load_http_module() {
    LoadedModule out;
    std::error_code ec;
    std::filesystem::path const exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        out.error = "the executable's folder is unknown: " + ec.message();
        return out;
    }
    std::string const file = (exe.parent_path() / http::kHttpModuleFile).string();
    void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        char const* reason = ::dlerror();
        out.error = reason ? reason : file + " could not be loaded";
        return out;
    }
    void* entry = ::dlsym(handle, http::kHttpModuleEntry);
    if (entry == nullptr) {
        out.error = file + " lacks " + http::kHttpModuleEntry;
        return out;
    }
    out.create = reinterpret_cast<http::HttpEngineFactory>(entry);
    return out;
}

LoadedModule const& http_module() {
    static LoadedModule const once = load_http_module();
    return once;
}

// The answer to a client over the connection limit when no connection can
// make room for it.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\nRetry-After: 1\r\n\r\n";

// Refuses a connection without waiting for it: what the client has already
// sent is dropped (so that closing does not reset the answer away), the
// answer goes out if the socket takes it at once, and the socket closes.
void refuse_busy(UniqueFd fd) {
    char sink[16 * 1024];
    for (int i = 0; i < 4 && ::recv(fd.get(), sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    [[maybe_unused]] auto n = ::send(fd.get(), kBusyAnswer.data(), kBusyAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    ::shutdown(fd.get(), SHUT_WR);
}

void name_thread(char const* name) { ::pthread_setname_np(::pthread_self(), name); }

}  // namespace

struct LoopbackServer::Impl {
    std::unique_ptr<http::HttpEngine> engine;
    UniqueFd listen_fd;
    UniqueFd wake_read;
    UniqueFd wake_write;
    std::uint16_t port = 0;
    std::set<std::string, std::less<>> routes;
    HttpErrorHandler error_hook;
    std::size_t connection_limit = kDefaultConnectionLimit;

    std::atomic<bool> stopping{false};
    std::mutex mutex;
    std::condition_variable changed;
    // The connections being served, each on its own thread.
    std::unordered_map<int, std::shared_ptr<http::ConnectionControl>> live;
    bool accepting = false;

    bool make_room();
    void admit(std::shared_ptr<Impl> const& self, int fd);
    void serve_connection(int fd, std::shared_ptr<http::ConnectionControl> control);
    void accept_loop(std::shared_ptr<Impl> self, std::function<void(std::string const&)> on_failure);
};

// Over the limit, the connection that has waited longest for its request
// gives way: it is shut down, and counts until its thread has ended, so the
// threads stay below twice the limit. False when none can.
bool LoopbackServer::Impl::make_room() {
    if (live.size() >= 2 * connection_limit) return false;
    int oldest = -1;
    std::int64_t oldest_since = 0;
    for (auto const& [other, other_control] : live) {
        if (!other_control->is_reading()) continue;
        std::int64_t const since = other_control->reading_since();
        if (oldest < 0 || since < oldest_since) {
            oldest = other;
            oldest_since = since;
        }
    }
    if (oldest < 0 || !live.at(oldest)->evict()) return false;
    ::shutdown(oldest, SHUT_RDWR);
    return true;
}

// Runs on the accepting thread.
void LoopbackServer::Impl::admit(std::shared_ptr<Impl> const& self, int raw_fd) {
    UniqueFd fd(raw_fd);
    auto control = std::make_shared<http::ConnectionControl>(stopping);
    bool admitted = false;
    {
        std::unique_lock lock(mutex);
        // While the connections that gave way are ending, later clients wait
        // in the backlog a moment instead of being turned away.
        changed.wait_for(lock, kRoomWait, [&] { return stopping || live.size() < 2 * connection_limit; });
        if (stopping) return;
        admitted = live.size() < connection_limit || make_room();
        if (admitted) live.emplace(raw_fd, control);
    }
    // A refused connection is not listed, so nothing the mutex guards names
    // it: it is answered and closed with the mutex released.
    if (!admitted) return refuse_busy(std::move(fd));
    try {
        std::thread([self, fd = fd.release(), control]() mutable { self->serve_connection(fd, std::move(control)); })
            .detach();
    } catch (std::exception const& e) {
        spdlog::warn("[http] no thread for a loopback connection: {}", e.what());
        {
            std::lock_guard lock(mutex);
            live.erase(raw_fd);
            ::close(raw_fd);
        }
        changed.notify_all();
    }
}

void LoopbackServer::Impl::serve_connection(int raw_fd, std::shared_ptr<http::ConnectionControl> control) {
    name_thread("loopback-conn");
    UniqueFd fd(raw_fd);
    int one = 1;
    ::setsockopt(raw_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    t_serving_fd = raw_fd;
    try {
        engine->serve_connection(raw_fd, *control);
    } catch (std::exception const& e) {
        spdlog::error("[http] loopback connection failed: {}", e.what());
    } catch (...) {
        spdlog::error("[http] loopback connection failed");
    }
    t_serving_fd = -1;
    ::shutdown(raw_fd, SHUT_RDWR);
    {
        std::lock_guard lock(mutex);
        live.erase(raw_fd);
        fd.reset();  // closed under the lock, so no shutdown ever reaches a reused number
    }
    changed.notify_all();
}

void LoopbackServer::Impl::accept_loop(std::shared_ptr<Impl> self, std::function<void(std::string const&)> on_failure) {
    name_thread("loopback-accept");
    std::optional<std::string> failure;
    try {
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
            admit(self, fd);
        }
    } catch (std::exception const& e) {
        failure = e.what();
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
    auto const& module = http_module();
    if (!module.create)
        return std::unexpected(
            LoopbackBindError{LoopbackBindError::Stage::Bind, "the HTTP module could not be loaded: " + module.error});
    auto impl = std::make_shared<Impl>();
    impl->engine.reset(module.create());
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
    impl->engine->set_error_handler([raw](HttpRequest const& req, HttpResponse& res) {
        // cpp-httplib answers a known path with an unserved method 404.
        if (res.status == 404 && raw->routes.contains(req.path)) res.status = 405;
        return raw->error_hook && raw->error_hook(req, res);
    });
    return std::shared_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

void LoopbackServer::get(std::string const& path, HttpHandler handler) {
    impl_->routes.insert(path);
    impl_->engine->add_route("GET", path, std::move(handler), {});
}

void LoopbackServer::post(std::string const& path, HttpHandler handler, BodyGate gate) {
    impl_->routes.insert(path);
    impl_->engine->add_route("POST", path, std::move(handler), std::move(gate));
}

void LoopbackServer::options(std::string const& path, HttpHandler handler) {
    impl_->routes.insert(path);
    impl_->engine->add_route("OPTIONS", path, std::move(handler), {});
}

void LoopbackServer::set_body_limit(std::size_t bytes) { impl_->engine->set_body_limit(bytes); }

void LoopbackServer::set_connection_limit(std::size_t connections) {
    impl_->connection_limit = std::max<std::size_t>(connections, 1);
}

void LoopbackServer::set_head_deadline(std::chrono::milliseconds deadline) {
    impl_->engine->set_head_deadline(deadline);
}

void LoopbackServer::set_error_hook(HttpErrorHandler hook) { impl_->error_hook = std::move(hook); }

std::uint16_t LoopbackServer::port() const { return impl_->port; }

std::uint64_t LoopbackServer::body_bytes_read() const { return impl_->engine->body_bytes_read(); }

void LoopbackServer::start(std::function<void(std::string const&)> on_failure) {
    {
        std::lock_guard lock(impl_->mutex);
        if (impl_->accepting || impl_->stopping) return;
        impl_->accepting = true;
    }
    auto impl = impl_;
    try {
        std::thread([impl, on_failure]() mutable { impl->accept_loop(impl, std::move(on_failure)); }).detach();
    } catch (std::exception const& e) {
        {
            std::lock_guard lock(impl_->mutex);
            impl_->accepting = false;
        }
        impl_->changed.notify_all();
        if (on_failure) on_failure(e.what());
    }
}

void LoopbackServer::stop() {
    if (!impl_ || impl_->stopping.exchange(true)) return;
    impl_->changed.notify_all();
    char byte = 1;
    [[maybe_unused]] auto n = ::write(impl_->wake_write.get(), &byte, 1);
    std::unique_lock lock(impl_->mutex);
    auto const deadline = std::chrono::steady_clock::now() + kStopWait;
    // The port closes once nothing accepts on it any more, so later callers
    // are refused instead of waiting in the backlog.
    impl_->changed.wait_until(lock, deadline, [&] { return !impl_->accepting; });
    if (!impl_->accepting) impl_->listen_fd.reset();
    for (auto const& entry : impl_->live) ::shutdown(entry.first, SHUT_RDWR);
    impl_->changed.wait_until(lock, deadline, [&] { return impl_->live.empty(); });
}

std::function<bool()> LoopbackServer::current_client_gone_probe() {
    int fd = t_serving_fd;
    if (fd < 0) return [] { return false; };
    return [fd] { return (poll_one(fd, POLLRDHUP, 0) & (POLLRDHUP | POLLHUP | POLLERR)) != 0; };
}

}  // namespace ravel
