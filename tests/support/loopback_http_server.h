// An HTTP server on a free loopback port that hands every GET (and HEAD),
// POST, PUT and DELETE to one handler, on a thread of its own, from
// construction until destruction. The
// fakes of outside services declare it after everything their handler uses,
// so that it stops before those go away.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace ravel::test {

class LoopbackHttpServer {
public:
    using Handler = std::function<void(httplib::Request const&, httplib::Response&)>;

    explicit LoopbackHttpServer(Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(LoopbackHttpServer const&) = delete;
    LoopbackHttpServer& operator=(LoopbackHttpServer const&) = delete;

    int port() const { return port_; }
    /// True once the server is being torn down; a handler that waits ends early on it.
    bool stopping() const { return stopping_.load(); }

private:
    std::unique_ptr<httplib::Server> http_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace ravel::test
