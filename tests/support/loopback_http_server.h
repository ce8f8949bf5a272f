// An HTTP server on a free loopback port that hands every GET and POST to one
// handler, on a thread of its own, from construction until destruction. The
// fakes of outside services declare it after everything their handler uses,
// so that it stops before those go away.
#pragma once

#include <httplib.h>

#include <atomic>
#include <thread>

namespace ravel::test {

class LoopbackHttpServer {
public:
    explicit LoopbackHttpServer(httplib::Server::Handler handler);
    ~LoopbackHttpServer();
    LoopbackHttpServer(LoopbackHttpServer const&) = delete;
    LoopbackHttpServer& operator=(LoopbackHttpServer const&) = delete;

    int port() const { return port_; }
    /// True once the server is being torn down; a handler that waits ends early on it.
    bool stopping() const { return stopping_.load(); }

private:
    httplib::Server http_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
};

}  // namespace ravel::test
