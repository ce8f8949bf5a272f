// A loopback npm registry serving the latest-version document of the
// Claude Code package, with a settable answer and delay.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace ravel::test {

/// The registry; listening from construction until destruction.
class FakeNpmRegistry {
public:
    FakeNpmRegistry() {
        server_.Get("/@anthropic-ai/claude-code/latest", [this](httplib::Request const&, httplib::Response& res) {
            ++hits_;
            auto const until = std::chrono::steady_clock::now() + delay_.load();
            while (!stopping_ && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::lock_guard lock(mutex_);
            res.status = status_;
            res.set_content(body_, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only ends a server that is already running.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeNpmRegistry() {
        stopping_ = true;
        server_.stop();
        thread_.join();
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(mutex_);
        status_ = status;
        body_ = std::move(body);
    }
    void delay(std::chrono::milliseconds d) { delay_ = d; }
    int hits() const { return hits_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> hits_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<std::chrono::milliseconds> delay_{std::chrono::milliseconds(0)};
    std::mutex mutex_;
    int status_ = 200;
    std::string body_ = R"({"name":"@anthropic-ai/claude-code","version":"2.1.348"})";
};

}  // namespace ravel::test
