/*
 * Answers loopback HTTP requests from scripts kept per path and records what arrived. Each request
 * is first recorded, then matched to a queued or standing reply, then sent in the manner its
 * delivery mode asks for. One mutex guards the scripts and the record, and it is released before a
 * stall or a send, so tests can add answers and read requests while a reply is held back. The JSON
 * builders only shape bodies; json_reply() turns such a body into a reply that can be scripted.
 */
#include "support/fake_provider_api.h"

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <httplib.h>

#include "json/json.h"
#include "support/loopback_http_server.h"

namespace ravel::test {

namespace {

std::string lowered(std::string text) {
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

ScriptedReply json_reply(Json const& body, int status) {
    ScriptedReply reply;
    reply.status = status;
    reply.body = dump_json(body);
    return reply;
}

Json anthropic_reply(std::string const& text, int input_tokens, int output_tokens) {
    Json block = Json::object();
    block["type"] = "text";
    block["text"] = text;
    Json usage = Json::object();
    usage["input_tokens"] = input_tokens;
    usage["output_tokens"] = output_tokens;
    Json body = Json::object();
    body["content"] = Json::array({block});
    body["usage"] = usage;
    return body;
}

Json anthropic_thinking_reply(std::string const& text) {
    Json body = anthropic_reply(text);
    Json thinking = Json::object();
    thinking["type"] = "thinking";
    thinking["thinking"] = "Let me look at the evidence first.";
    // The thinking block goes in front, so the text is at index 1 of content and a reader that
    // takes index 0 blindly finds no text. The usage counts stay at the defaults of
    // anthropic_reply().
    body["content"].insert(body["content"].begin(), thinking);
    return body;
}

Json chat_completion_reply(std::string const& text, int prompt_tokens, int completion_tokens) {
    Json message = Json::object();
    message["role"] = "assistant";
    message["content"] = text;
    Json choice = Json::object();
    choice["message"] = message;
    Json usage = Json::object();
    usage["prompt_tokens"] = prompt_tokens;
    usage["completion_tokens"] = completion_tokens;
    Json body = Json::object();
    body["choices"] = Json::array({choice});
    body["usage"] = usage;
    return body;
}

Json gemini_reply(std::string const& text, int prompt_tokens, int candidates_tokens) {
    Json part = Json::object();
    part["text"] = text;
    Json content = Json::object();
    content["parts"] = Json::array({part});
    Json candidate = Json::object();
    candidate["content"] = content;
    Json usage = Json::object();
    usage["promptTokenCount"] = prompt_tokens;
    usage["candidatesTokenCount"] = candidates_tokens;
    Json body = Json::object();
    body["candidates"] = Json::array({candidate});
    body["usageMetadata"] = usage;
    return body;
}

// State shared by the server's handler and the test's calls. Standing replies are copied out and
// stay; queued ones are moved out and used once.
struct FakeProviderApi::Server {
    mutable std::mutex mutex;
    std::map<std::string, ScriptedReply> standing;
    std::map<std::string, std::deque<ScriptedReply>> queued;
    std::vector<RecordedRequest> requests;

    // Sleeps up to d, ending early when the service stops.
    void wait(std::chrono::milliseconds d) const {
        // Sleeps in 5 ms steps against a steady clock, so a long stall notices the stop soon and a
        // change of the system time does not alter its length.
        auto const until = std::chrono::steady_clock::now() + d;
        while (!loop.stopping() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    // Picks the reply for one request, queue first. With A and B queued and S standing for a path,
    // four requests get A, B, S, S. A drained queue stays in the map as an empty deque, hence the
    // empty() check beside the lookup.
    ScriptedReply take(std::string const& path) {
        std::lock_guard lock(mutex);
        if (auto q = queued.find(path); q != queued.end() && !q->second.empty()) {
            ScriptedReply reply = std::move(q->second.front());
            q->second.pop_front();
            return reply;
        }
        if (auto it = standing.find(path); it != standing.end()) return it->second;
        ScriptedReply none;
        none.status = 404;
        return none;
    }

    void handle(httplib::Request const& req, httplib::Response& res) {
        // The path in httplib leaves out the query string, so scripts and requests_for() match a
        // path whatever query follows it.
        RecordedRequest record{req.method, req.path, {}, req.body};
        // HTTP header names are case-insensitive; storing them in lower case lets a test look one
        // up without knowing how the client spelled it.
        for (auto const& [name, value] : req.headers) record.headers.emplace(lowered(name), value);
        {
            // Recorded before the reply is chosen or delayed, so a test can see a request that is
            // still stalled. The block must end before take(), which locks the same non-recursive
            // mutex.
            std::lock_guard lock(mutex);
            requests.push_back(std::move(record));
        }
        ScriptedReply reply = take(req.path);
        res.status = reply.status;
        // The content providers below run after this function has returned, when reply is gone.
        // They share ownership of the body through this pointer.
        auto const body = std::make_shared<std::string>(reply.body);
        switch (reply.delivery) {
            case ScriptedReply::Delivery::StallBeforeHead:
                wait(reply.stall);
                res.set_content(*body, reply.content_type);
                break;
            case ScriptedReply::Delivery::Whole:
                res.set_content(*body, reply.content_type);
                break;
            case ScriptedReply::Delivery::Chunked:
                // Called again and again with the number of bytes sent so far. A body of 2,500
                // bytes goes out as 1,000, 1,000 and 500, and the call at offset 2,500 ends the
                // stream.
                res.set_chunked_content_provider(reply.content_type,
                                                 [body](std::size_t offset, httplib::DataSink& sink) {
                                                     if (offset >= body->size()) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     std::size_t n = std::min<std::size_t>(1000, body->size() - offset);
                                                     return sink.write(body->data() + offset, n);
                                                 });
                break;
            case ScriptedReply::Delivery::DeclaredLength:
                // The length promised to the client is declared_length, not the body's size. With
                // 100 declared and a body of 40, the first call writes 40 bytes and the call at
                // offset 40 breaks off, leaving the client 60 short. With 10 declared, only the
                // first 10 bytes of the body are sent.
                res.set_content_provider(reply.declared_length, reply.content_type,
                                         [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                             if (offset >= body->size()) return false;  // ends the connection
                                             std::size_t n = std::min(length, body->size() - offset);
                                             return sink.write(body->data() + offset, n);
                                         });
                break;
            case ScriptedReply::Delivery::StallAfterHead: {
                auto stall = reply.stall;
                res.set_chunked_content_provider(reply.content_type,
                                                 [this, body, stall](std::size_t offset, httplib::DataSink& sink) {
                                                     // The offset tells the steps apart. The single space
                                                     // sent first moves it to 1 and, as leading
                                                     // whitespace, leaves a JSON body valid. After the
                                                     // stall the body goes out in one piece; with 20
                                                     // bytes the next offset is 21, which ends the
                                                     // stream.
                                                     if (offset == 0) {
                                                         sink.write(" ", 1);
                                                         wait(stall);
                                                         // False aborts the transfer, so a service that stops
                                                         // during the stall does not go on to send the body.
                                                         return !loop.stopping();
                                                     }
                                                     if (offset == 1) return sink.write(body->data(), body->size());
                                                     sink.done();
                                                     return true;
                                                 });
                break;
            }
        }
    }

    // Last, so that it stops before what its handler uses goes away.
    LoopbackHttpServer loop{[this](httplib::Request const& req, httplib::Response& res) { handle(req, res); }};
};

FakeProviderApi::FakeProviderApi() : server_(std::make_unique<Server>()) {}

// Defined here because the unique_ptr can destroy Server only where that type is complete.
FakeProviderApi::~FakeProviderApi() = default;

void FakeProviderApi::answer(std::string const& path, ScriptedReply reply) {
    std::lock_guard lock(server_->mutex);
    server_->standing[path] = std::move(reply);
}

void FakeProviderApi::queue(std::string const& path, ScriptedReply reply) {
    std::lock_guard lock(server_->mutex);
    server_->queued[path].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeProviderApi::requests() const {
    std::lock_guard lock(server_->mutex);
    return server_->requests;
}

std::vector<RecordedRequest> FakeProviderApi::requests_for(std::string const& path) const {
    std::vector<RecordedRequest> out;
    // requests() returns a copy made under the lock, so its elements can be moved out without
    // touching the record.
    for (auto& r : requests())
        if (r.path == path) out.push_back(std::move(r));
    return out;
}

std::string FakeProviderApi::base() const {
    return "http://127.0.0.1:" + std::to_string(server_->loop.port());
}

Json FakeProviderApi::endpoint_overrides() const {
    Json out = Json::object();
    // The five names share one base address, so only the request path tells their traffic apart.
    for (char const* name : {"anthropic", "openai", "gemini", "openrouter", "release-content"}) out[name] = base();
    return out;
}

}  // namespace ravel::test
