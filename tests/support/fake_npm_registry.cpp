/*
 * Runs an HTTP server on a loopback port in its own thread and answers one fixed path with a
 * status and body that can be changed while it runs. The handler waits out the delay first and
 * reads the answer under the mutex afterwards, so a change made during the wait still applies.
 */
#include "support/fake_npm_registry.h"

#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace ravel::test {

struct FakeNpmRegistry::Server {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    std::atomic<int> hits{0};
    std::atomic<bool> stopping{false};
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
    std::mutex mutex;
    int status = 200;
    std::string body = R"({"name":"@anthropic-ai/claude-code","version":"2.1.348"})";
};

FakeNpmRegistry::FakeNpmRegistry() : server_(std::make_unique<Server>()) {
    Server& s = *server_;
    s.http.Get("/@anthropic-ai/claude-code/latest", [&s](httplib::Request const&, httplib::Response& res) {
        // Counted on arrival, so hits() includes requests still waiting out their delay.
        ++s.hits;
        auto const until = std::chrono::steady_clock::now() + s.delay.load();
        while (!s.stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard lock(s.mutex);
        res.status = s.status;
        res.set_content(s.body, "application/json");
    });
    s.port = s.http.bind_to_any_port("127.0.0.1");
    s.thread = std::thread([&s] { s.http.listen_after_bind(); });
    // stop() only ends a server that is already running.
    while (!s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeNpmRegistry::~FakeNpmRegistry() {
    // Set before stop() so that a handler in its delay loop leaves at its next 10 ms check instead
    // of holding up the shutdown for the whole delay.
    server_->stopping = true;
    server_->http.stop();
    server_->thread.join();
}

void FakeNpmRegistry::answer(int status, std::string body) {
    std::lock_guard lock(server_->mutex);
    server_->status = status;
    server_->body = std::move(body);
}

void FakeNpmRegistry::delay(std::chrono::milliseconds d) { server_->delay = d; }

int FakeNpmRegistry::hits() const { return server_->hits; }

std::string FakeNpmRegistry::base() const { return "http://127.0.0.1:" + std::to_string(server_->port) + "/"; }

}  // namespace ravel::test
