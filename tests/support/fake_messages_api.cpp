/*
 * Runs a local HTTP server that plays the Messages API with replies a test prepares. handle()
 * records a POST to /v1/messages, lets choose() pick a reply, and sends it as an error object, an
 * event stream or one JSON message, depending on the reply's kind and the request's stream flag.
 * Other GET and POST requests are recorded too and get 404. The test thread and the server threads
 * meet in the Impl, whose mutex is held only for short steps and not while a body is built.
 */
#include "support/fake_messages_api.h"

#include <httplib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ravel::test {

namespace {

Json usage_json(int input, int output) {
    return Json{{"input_tokens", input},
                {"output_tokens", output},
                {"cache_creation_input_tokens", 0},
                {"cache_read_input_tokens", 0}};
}

std::string sse(std::string const& type, Json const& data) {
    return "event: " + type + "\ndata: " + dump_json(data) + "\n\n";
}

// The content blocks of a reply and its stop reason.
std::pair<Json, std::string> reply_content(FakeMessagesApi::Reply const& reply, std::string const& tool_id) {
    if (reply.kind == FakeMessagesApi::Reply::Kind::ToolUse)
        return {Json::array({Json{{"type", "tool_use"}, {"id", tool_id}, {"name", reply.tool_name},
                                  {"input", reply.tool_input}}}),
                "tool_use"};
    return {Json::array({Json{{"type", "text"}, {"text", reply.text}}}), "end_turn"};
}

// Builds the whole event sequence at once: message_start, one content block opened, filled and
// stopped, then message_delta and message_stop. Error replies do not get here, as handle() answers
// them earlier.
std::string stream_body(FakeMessagesApi::Reply const& reply, std::string const& model, std::string const& id,
                        std::string const& tool_id) {
    auto [content, stop] = reply_content(reply, tool_id);
    Json start = {{"id", id},          {"type", "message"},        {"role", "assistant"},
                  {"model", model},    {"content", Json::array()}, {"stop_reason", nullptr},
                  {"stop_sequence", nullptr}, {"usage", usage_json(10, 1)}};
    std::string out = sse("message_start", {{"type", "message_start"}, {"message", start}});
    Json const& block = content[0];
    if (reply.kind == FakeMessagesApi::Reply::Kind::ToolUse) {
        // The block opens with an empty input object and the real input follows as JSON text in
        // one delta, so a client that reads only the opening block sees no arguments.
        Json opening = block;
        opening["input"] = Json::object();
        out += sse("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", opening}});
        out += sse("content_block_delta",
                   {{"type", "content_block_delta"},
                    {"index", 0},
                    {"delta", {{"type", "input_json_delta"}, {"partial_json", dump_json(block["input"])}}}});
    } else {
        out += sse("content_block_start", {{"type", "content_block_start"},
                                           {"index", 0},
                                           {"content_block", {{"type", "text"}, {"text", ""}}}});
        out += sse("content_block_delta", {{"type", "content_block_delta"},
                                           {"index", 0},
                                           {"delta", {{"type", "text_delta"}, {"text", reply.text}}}});
    }
    out += sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
    // The stop reason arrives only here, since message_start sent it as null. The 5 output tokens
    // equal the count whole_message() gives, so both forms of a reply end with the same usage.
    out += sse("message_delta", {{"type", "message_delta"},
                                 {"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                 {"usage", {{"output_tokens", 5}}}});
    out += sse("message_stop", {{"type", "message_stop"}});
    return out;
}

Json whole_message(FakeMessagesApi::Reply const& reply, std::string const& model, std::string const& id,
                   std::string const& tool_id) {
    auto [content, stop] = reply_content(reply, tool_id);
    return Json{{"id", id},         {"type", "message"},   {"role", "assistant"},
                {"model", model},   {"content", content},  {"stop_reason", stop},
                {"stop_sequence", nullptr}, {"usage", usage_json(10, 5)}};
}

}  // namespace

FakeMessagesApi::Reply FakeMessagesApi::Reply::text_reply(std::string text) {
    Reply r;
    r.kind = Kind::Text;
    r.text = std::move(text);
    return r;
}

FakeMessagesApi::Reply FakeMessagesApi::Reply::tool_use(std::string name, Json input) {
    Reply r;
    r.kind = Kind::ToolUse;
    r.tool_name = std::move(name);
    r.tool_input = std::move(input);
    return r;
}

FakeMessagesApi::Reply FakeMessagesApi::Reply::error(int status, std::string type, std::string message) {
    Reply r;
    r.kind = Kind::Error;
    r.status = status;
    r.error_type = std::move(type);
    r.error_message = std::move(message);
    return r;
}

// Walks back from the end and stops at the first user message it meets, even one without content,
// which gives "". Tool results count as text: a result "42" followed by the text "go" gives
// "42go". A result whose content is not a string is added as its JSON.
std::string last_user_text(Json const& body) {
    if (!body.is_object()) return {};
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return {};
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        if (!it->is_object() || it->value("role", "") != "user") continue;
        auto content = it->find("content");
        if (content == it->end()) return {};
        if (content->is_string()) return content->get<std::string>();
        std::string text;
        if (content->is_array()) {
            for (auto const& block : *content) {
                if (!block.is_object()) continue;
                if (block.value("type", "") == "text") text += block.value("text", "");
                if (block.value("type", "") == "tool_result") {
                    auto c = block.find("content");
                    if (c != block.end()) text += c->is_string() ? c->get<std::string>() : dump_json(*c);
                }
            }
        }
        return text;
    }
    return {};
}

// The mutex guards the prepared replies and the recorded requests. serial is atomic because
// handle() raises it outside the lock.
struct FakeMessagesApi::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;

    mutable std::mutex mutex;
    std::deque<Reply> queued;
    std::vector<std::pair<std::string, Reply>> marked;
    Reply fallback;
    std::vector<Request> requests;
    std::atomic<int> serial{0};

    // Markers come first, then the queue, but for streamed requests only, then the fallback. A
    // marked reply stays for later requests, while a queued one is used up. With two replies
    // queued, a non-streamed request without a marker gets the fallback and the queue still holds
    // two.
    Reply choose(Request const& request) {
        std::lock_guard lock(mutex);
        std::string text = last_user_text(request.body);
        for (auto const& [marker, reply] : marked)
            if (text.find(marker) != std::string::npos) return reply;
        if (request.stream && !queued.empty()) {
            Reply r = queued.front();
            queued.pop_front();
            return r;
        }
        return fallback;
    }

    void handle(httplib::Request const& req, httplib::Response& res) {
        Request request;
        // target keeps the query string, so a test can see it although the route is matched on the
        // path alone.
        request.path = req.target;
        request.api_key = req.get_header_value("x-api-key");
        auto body = parse_json(req.body);
        // A body that does not parse is recorded as null and treated as not streamed; it still
        // gets an answer.
        request.body = body ? std::move(*body) : Json(nullptr);
        request.stream = request.body.is_object() && request.body.value("stream", false);
        {
            // This lock has to end before choose(), which locks the same non-recursive mutex and
            // would deadlock otherwise.
            std::lock_guard lock(mutex);
            requests.push_back(request);
        }
        Reply reply = choose(request);
        // An error goes out as plain JSON even when a stream was asked for, and takes no serial
        // number.
        if (reply.kind == Reply::Kind::Error) {
            res.status = reply.status;
            res.set_content(dump_json(Json{{"type", "error"},
                                           {"error", {{"type", reply.error_type}, {"message", reply.error_message}}}}),
                            "application/json");
            return;
        }
        // One number serves both ids, so the first reply has msg_fake_1 and toolu_fake_1.
        int n = ++serial;
        std::string id = "msg_fake_" + std::to_string(n);
        std::string tool_id = "toolu_fake_" + std::to_string(n);
        std::string model = request.body.is_object() ? request.body.value("model", "claude-fake-1") : "claude-fake-1";
        if (request.stream)
            res.set_content(stream_body(reply, model, id, tool_id), "text/event-stream");
        else
            res.set_content(dump_json(whole_message(reply, model, id, tool_id)), "application/json");
    }
};

FakeMessagesApi::FakeMessagesApi() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->server.Post("/v1/messages", [impl](httplib::Request const& req, httplib::Response& res) {
        impl->handle(req, res);
    });
    // Anything else is recorded and refused, so a test sees what was asked.
    auto refuse = [impl](httplib::Request const& req, httplib::Response& res) {
        std::lock_guard lock(impl->mutex);
        impl->requests.push_back(Request{req.target, Json(nullptr), false, req.get_header_value("x-api-key")});
        res.status = 404;
    };
    // httplib takes the first route that matches, so the catch-all POST has to be added after
    // /v1/messages, or it would refuse those requests too.
    impl->server.Get(".*", refuse);
    impl->server.Post(".*", refuse);
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() only ends a server that is already running.
    while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Joining before impl_ is freed keeps the handlers' plain pointer to it valid for as long as the
// server thread runs.
FakeMessagesApi::~FakeMessagesApi() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeMessagesApi::port() const { return impl_->port; }

std::string FakeMessagesApi::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeMessagesApi::push(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->queued.push_back(std::move(reply));
}

// Markers are tried in the order added, so a broad one added early hides a narrower one: after
// "a", a marker "ab" is never reached.
void FakeMessagesApi::reply_when(std::string marker, Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->marked.emplace_back(std::move(marker), std::move(reply));
}

void FakeMessagesApi::set_default(Reply reply) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(reply);
}

std::vector<FakeMessagesApi::Request> FakeMessagesApi::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeMessagesApi::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

}  // namespace ravel::test
