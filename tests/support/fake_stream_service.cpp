/*
 * Serves scripted HTTP answers on the loopback address and records each request for the test to
 * check. A test stores a script per path; the handler logs the request, copies the script under
 * the mutex and answers from that copy, either whole or through a chunked provider that writes the
 * chunks in turn. One mutex and one condition variable join the test's calls to the handlers: they
 * guard the scripts, the requests and the stall count, and release() wakes whatever waits in a
 * delay or a stall.
 */
#include "support/fake_stream_service.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <httplib.h>

#include "support/loopback_http_server.h"

namespace ravel::test {

namespace {

// The defaults are the answer for a path without a script: an empty 404 sent as JSON.
struct Script {
    int status = 404;
    std::string body;
    std::string content_type = "application/json";
    bool streamed = false;
    std::vector<std::string> chunks;
    bool stall = false;
    std::chrono::milliseconds delay{0};
    bool broken = false;
};

std::string lower_text(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::string StreamRequest::header(std::string const& name) const {
    auto it = headers.find(lower_text(name));
    return it == headers.end() ? std::string() : it->second;
}

struct FakeStreamService::Server {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, Script> scripts;
    std::vector<StreamRequest> requests;
    bool released = false;
    // Streams waiting at this moment, not a total: it drops again when a stall ends.
    int stalled = 0;

    void handle(httplib::Request const& req, httplib::Response& res) {
        StreamRequest record{req.method, req.target, {}, req.body, {}, {}};
        for (auto const& [name, value] : req.headers) record.headers.emplace(lower_text(name), value);
        for (auto const& [name, file] : req.files) {
            // A part with neither a file name nor a content type counts as a plain field; a
            // repeated field name keeps its last value.
            if (file.filename.empty() && file.content_type.empty())
                record.fields[name] = file.content;
            else
                record.files.push_back({name, file.filename, file.content_type, file.content});
        }
        Script script;
        {
            // The request is logged before any delay, so a test can see it while its answer is
            // still pending.
            std::lock_guard lock(mutex);
            requests.push_back(std::move(record));
            if (auto it = scripts.find(req.path); it != scripts.end()) script = it->second;
        }
        if (script.delay.count() > 0) {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, script.delay, [&] { return released || loop.stopping(); });
        }
        res.status = script.status;
        if (!script.streamed) {
            res.set_content(script.body, script.content_type);
            return;
        }
        // The provider runs after this function has returned, so it shares ownership of the chunks
        // and copies the flags instead of referring to locals.
        auto chunks = std::make_shared<std::vector<std::string>>(std::move(script.chunks));
        bool const stall = script.stall;
        bool const broken = script.broken;
        res.set_chunked_content_provider("text/event-stream", [this, chunks, stall, broken](std::size_t, httplib::DataSink& sink) {
            for (auto const& chunk : *chunks)
                if (!sink.write(chunk.data(), chunk.size())) return false;
            if (broken) return false;
            if (stall) {
                std::unique_lock lock(mutex);
                // Counted and announced under the lock, after the chunk loop, so wait_stalled sees
                // the stream only once its chunks are written.
                ++stalled;
                changed.notify_all();
                changed.wait(lock, [&] { return released || loop.stopping() || !sink.is_writable(); });
                --stalled;
            }
            sink.done();
            return true;
        });
    }

    // Last, so that it stops before what its handler uses goes away.
    LoopbackHttpServer loop{[this](httplib::Request const& req, httplib::Response& res) { handle(req, res); }};
};

FakeStreamService::FakeStreamService() : server_(std::make_unique<Server>()) {}

// Wakes waiting handlers before server_ and the loop in it are destroyed.
FakeStreamService::~FakeStreamService() { release(); }

void FakeStreamService::answer(std::string const& path, int status, std::string body, std::string content_type,
                               std::chrono::milliseconds delay) {
    std::lock_guard lock(server_->mutex);
    server_->scripts[path] = Script{status, std::move(body), std::move(content_type), false, {}, false, delay};
}

void FakeStreamService::stream(std::string const& path, std::vector<std::string> chunks, bool stall) {
    std::lock_guard lock(server_->mutex);
    server_->scripts[path] = Script{200, {}, "text/event-stream", true, std::move(chunks), stall, {}};
}

void FakeStreamService::stream(std::string const& path, std::vector<std::string> chunks, StreamEnd end) {
    stream(path, std::move(chunks), end == StreamEnd::Stall);
    // Locked only now, since the overload called above takes the same non-recursive mutex itself.
    std::lock_guard lock(server_->mutex);
    server_->scripts[path].broken = end == StreamEnd::Break;
}

void FakeStreamService::release() {
    std::lock_guard lock(server_->mutex);
    server_->released = true;
    server_->changed.notify_all();
}

bool FakeStreamService::wait_stalled(int count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(server_->mutex);
    return server_->changed.wait_for(lock, timeout, [&] { return server_->stalled >= count; });
}

std::vector<StreamRequest> FakeStreamService::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

std::string FakeStreamService::base() const { return "http://127.0.0.1:" + std::to_string(server_->loop.port()); }

}  // namespace ravel::test
