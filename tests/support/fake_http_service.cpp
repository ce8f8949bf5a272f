#include "support/fake_http_service.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

namespace ravel::test {

namespace {

struct ScriptedAnswer {
    int status = 404;
    std::string body;
    std::string location;
};

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string RecordedRequest::header(std::string const& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

struct FakeHttpService::Server {
    httplib::Server http;
    std::thread thread;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
    mutable std::mutex mutex;
    std::map<std::string, ScriptedAnswer> answers;
    std::vector<RecordedRequest> requests;

    void handle(httplib::Request const& req, httplib::Response& res) {
        RecordedRequest record{req.method, req.path, {}, req.body};
        for (auto const& [name, value] : req.headers) record.headers.emplace(lower(name), value);
        ScriptedAnswer answer;
        {
            std::lock_guard lock(mutex);
            requests.push_back(std::move(record));
            if (auto it = answers.find(req.path); it != answers.end()) answer = it->second;
        }
        auto const until = std::chrono::steady_clock::now() + delay.load();
        while (!stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.status = answer.status;
        if (!answer.location.empty()) res.set_header("Location", answer.location);
        res.set_content(answer.body, "application/json");
    }
};

FakeHttpService::FakeHttpService() : server_(std::make_unique<Server>()) {
    Server& s = *server_;
    auto handler = [&s](httplib::Request const& req, httplib::Response& res) { s.handle(req, res); };
    s.http.Get(".*", handler);
    s.http.Post(".*", handler);
    s.port = s.http.bind_to_any_port("127.0.0.1");
    s.thread = std::thread([&s] { s.http.listen_after_bind(); });
    while (!s.http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHttpService::~FakeHttpService() {
    server_->stopping = true;
    server_->http.stop();
    server_->thread.join();
}

void FakeHttpService::answer(std::string const& path, int status, std::string body, std::string location) {
    std::lock_guard lock(server_->mutex);
    server_->answers[path] = ScriptedAnswer{status, std::move(body), std::move(location)};
}

void FakeHttpService::delay(std::chrono::milliseconds d) {
    server_->delay = d;
}

std::vector<RecordedRequest> FakeHttpService::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

std::string FakeHttpService::base() const {
    return "http://" + authority();
}

std::string FakeHttpService::authority() const {
    return "127.0.0.1:" + std::to_string(server_->port);
}

}  // namespace ravel::test
