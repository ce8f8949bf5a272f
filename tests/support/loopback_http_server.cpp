/*
 * Runs one handler for every path on a background thread that the constructor starts and the
 * destructor joins.
 */
#include "support/loopback_http_server.h"

#include <httplib.h>

#include <chrono>

namespace ravel::test {

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : http_(std::make_unique<httplib::Server>()) {
    http_->Get(".*", handler);
    http_->Put(".*", handler);
    http_->Delete(".*", handler);
    // Moved only here, since the registrations above copy it.
    http_->Post(".*", std::move(handler));
    port_ = http_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http_->listen_after_bind(); });
    while (!http_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() {
    // Set before the join, which waits for running handlers that may poll stopping().
    stopping_ = true;
    http_->stop();
    thread_.join();
}

}  // namespace ravel::test
