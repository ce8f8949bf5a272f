/*
 * Serves HTTP on loopback with answers a test sets, and keeps a record of each request. A request
 * is recorded first, then answered by the handler if one is set and gives an answer, else by the
 * entry for its path, else with 404. The delay is waited out after that choice, just before the
 * response is filled in. Tests may change answers and read records while requests are served, so a
 * mutex guards this state, apart from the atomic delay.
 */
#include "support/fake_http_service.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "support/loopback_http_server.h"

namespace ravel::test {

namespace {

struct ScriptedAnswer {
    int status = 404;
    std::string body;
    std::string location;
};

// tolower is undefined for negative values other than EOF, so the bytes are passed as unsigned
// char.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string RecordedRequest::header(std::string const& name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

std::string RecordedRequest::parameter(std::string const& name) const {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
}

struct FakeHttpService::Server {
    std::atomic<std::chrono::milliseconds> delay{std::chrono::milliseconds(0)};
    mutable std::mutex mutex;
    std::map<std::string, ScriptedAnswer> answers;
    std::vector<RecordedRequest> requests;
    std::function<std::optional<FakeAnswer>(RecordedRequest const&)> handler;

    void handle(httplib::Request const& req, httplib::Response& res) {
        RecordedRequest record{req.method, req.path, {}, req.body, req.target};
        for (auto const& [name, value] : req.headers) record.headers.emplace(lower(name), value);
        for (auto const& [name, value] : req.params) record.query.emplace(name, value);
        ScriptedAnswer answer;
        decltype(handler) handled;
        {
            std::lock_guard lock(mutex);
            requests.push_back(record);
            if (auto it = answers.find(req.path); it != answers.end()) answer = it->second;
            // The handler is copied so that it runs outside the lock; it can call answer() or
            // requests() on this service without deadlocking.
            handled = handler;
        }
        if (handled)
            if (auto given = handled(record)) answer = ScriptedAnswer{given->status, std::move(given->body), {}};
        // The wait goes in steps of 10 ms so that stopping the server cuts a long delay short. The
        // deadline is fixed here, so a later delay() does not change a request already waiting.
        auto const until = std::chrono::steady_clock::now() + delay.load();
        while (!loop.stopping() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        res.status = answer.status;
        if (!answer.location.empty()) res.set_header("Location", answer.location);
        res.set_content(answer.body, "application/json");
    }

    // Last, so that it stops before what its handler uses goes away.
    LoopbackHttpServer loop{[this](httplib::Request const& req, httplib::Response& res) { handle(req, res); }};
};

FakeHttpService::FakeHttpService() : server_(std::make_unique<Server>()) {}

FakeHttpService::~FakeHttpService() = default;

// A second answer for the same path replaces the first.
void FakeHttpService::answer(std::string const& path, int status, std::string body, std::string location) {
    std::lock_guard lock(server_->mutex);
    server_->answers[path] = ScriptedAnswer{status, std::move(body), std::move(location)};
}

void FakeHttpService::handle(std::function<std::optional<FakeAnswer>(RecordedRequest const&)> handler) {
    std::lock_guard lock(server_->mutex);
    server_->handler = std::move(handler);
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
    return "127.0.0.1:" + std::to_string(server_->loop.port());
}

}  // namespace ravel::test
