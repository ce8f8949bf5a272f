/*
 * Runs a local HTTP server that answers chat completion requests with canned event streams. Each
 * POST is recorded, then answered with the tool call at the front of the queue if the body offers
 * that tool, or else with the current reply text. The whole stream is built in memory by one
 * ChunkWriter before the response is set. Server threads and the test thread share the Impl: the
 * constructor binds, starts listening and waits, and the destructor stops and joins before the
 * Impl goes.
 */
#include "support/fake_chat_completions_api.h"

#include <httplib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "support/sync.h"

namespace ravel::test {

namespace {

struct QueuedCall {
    std::string name;
    Json arguments;
};

// Appends events to one string in call order. done() has to be the last call, because it moves the
// buffer out.
class ChunkWriter {
public:
    ChunkWriter(int n, std::string model) : id_("chatcmpl-" + std::to_string(n)), model_(std::move(model)) {}

    void choice(Json delta, Json finish_reason = nullptr) {
        Json chunk = base();
        chunk["choices"] = Json::array(
            {Json{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}});
        line(chunk);
    }

    // The usage chunk has an empty choices array, so a client must not read choices[0] without a
    // check. The total is 21 + 7 = 28.
    void usage() {
        Json chunk = base();
        chunk["choices"] = Json::array();
        chunk["usage"] = {{"prompt_tokens", kFakeChatPromptTokens},
                          {"completion_tokens", kFakeChatCompletionTokens},
                          {"total_tokens", kFakeChatPromptTokens + kFakeChatCompletionTokens}};
        line(chunk);
    }

    std::string done() {
        out_ += "data: [DONE]\n\n";
        return std::move(out_);
    }

private:
    Json base() const {
        return {{"id", id_}, {"object", "chat.completion.chunk"}, {"created", 1767225600}, {"model", model_}};
    }
    void line(Json const& chunk) { out_ += "data: " + dump_json(chunk) + "\n\n"; }

    std::string id_;
    std::string model_;
    std::string out_;
};

std::string text_stream(std::string const& text, int n, std::string const& model) {
    ChunkWriter w(n, model);
    w.choice({{"role", "assistant"}, {"content", ""}});
    // Two content deltas, so a client that keeps only the last one shows.
    std::size_t const half = text.size() / 2;
    // The default reply of 41 bytes splits at 41 / 2 = 20 into "Hello from the fake " and "Chat
    // Completions API."; a text of one byte gives an empty first delta.
    w.choice({{"content", text.substr(0, half)}});
    w.choice({{"content", text.substr(half)}});
    w.choice(Json::object(), "stop");
    w.usage();
    return w.done();
}

// The arguments travel as JSON text cut at its middle, so a half need not parse alone: {"a":1}, 7
// bytes, goes out as {"a and then ":1}. The client has to join the halves before parsing.
std::string tool_call_stream(QueuedCall const& call, int n, std::string const& model) {
    ChunkWriter w(n, model);
    std::string const arguments = dump_json(call.arguments);
    std::size_t const half = arguments.size() / 2;
    w.choice({{"role", "assistant"}, {"content", nullptr}});
    w.choice({{"tool_calls", Json::array({Json{{"index", 0},
                                               {"id", "call_" + std::to_string(n)},
                                               {"type", "function"},
                                               {"function", {{"name", call.name}, {"arguments", arguments.substr(0, half)}}}}})}});
    // Only the index ties this delta to the call opened above; the id, type and name are sent
    // once.
    w.choice({{"tool_calls",
               Json::array({Json{{"index", 0}, {"function", {{"arguments", arguments.substr(half)}}}}})}});
    w.choice(Json::object(), "tool_calls");
    w.usage();
    return w.done();
}

}  // namespace

// The mutex guards requests, authorizations, calls and reply. model and port are set during
// construction and only read afterwards, so their accessors take no lock.
struct FakeChatCompletionsApi::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    std::string model;
    mutable std::mutex mutex;
    std::vector<Json> requests;
    std::vector<std::string> authorizations;
    std::deque<QueuedCall> calls;
    std::string reply = "Hello from the fake Chat Completions API.";
    std::atomic<int> count{0};
};

FakeChatCompletionsApi::FakeChatCompletionsApi(std::string model) : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->model = std::move(model);
    impl->server.Post(R"(/v1/chat/completions)", [impl](httplib::Request const& req, httplib::Response& res) {
        Json body = parse_json(req.body).value_or(Json());
        std::string text;
        std::optional<QueuedCall> call;
        {
            // One lock covers both appends and the choice, so entry i of requests and entry i of
            // authorizations belong to the same POST, and two requests at once cannot take the
            // same call.
            std::lock_guard lock(impl->mutex);
            impl->requests.push_back(body);
            impl->authorizations.push_back(req.get_header_value("Authorization"));
            text = impl->reply;
            // Only the front call is considered. With calls of a and then b queued, a request
            // offering only b gets the reply text and both calls stay queued.
            if (!impl->calls.empty() && offers_tool(body, impl->calls.front().name)) {
                call = std::move(impl->calls.front());
                impl->calls.pop_front();
            }
        }
        int const n = ++impl->count;
        res.set_header("Cache-Control", "no-cache");
        res.set_content(call ? tool_call_stream(*call, n, impl->model) : text_stream(text, n, impl->model),
                        "text/event-stream");
    });
    impl->server.Get(R"(/v1/models)", [impl](httplib::Request const&, httplib::Response& res) {
        Json list = {{"object", "list"},
                     {"data", Json::array({Json{{"id", impl->model}, {"object", "model"}, {"owned_by", "fake"}}})}};
        res.set_content(dump_json(list), "application/json");
    });
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    eventually([impl] { return impl->server.is_running(); });
}

// The thread must be joined before the Impl is destroyed: the handlers hold a plain pointer to it,
// and destroying a joinable std::thread ends the process.
FakeChatCompletionsApi::~FakeChatCompletionsApi() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeChatCompletionsApi::port() const { return impl_->port; }

std::string FakeChatCompletionsApi::base_url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1";
}

std::string const& FakeChatCompletionsApi::model() const { return impl_->model; }

void FakeChatCompletionsApi::set_reply(std::string text) {
    std::lock_guard lock(impl_->mutex);
    impl_->reply = std::move(text);
}

void FakeChatCompletionsApi::queue_tool_call(std::string name, Json arguments) {
    std::lock_guard lock(impl_->mutex);
    impl_->calls.push_back({std::move(name), std::move(arguments)});
}

std::vector<Json> FakeChatCompletionsApi::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<std::string> FakeChatCompletionsApi::authorizations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->authorizations;
}

bool offers_tool(Json const& body, std::string const& name) {
    auto tools = body.find("tools");
    if (tools == body.end() || !tools->is_array()) return false;
    for (auto const& tool : *tools) {
        if (!tool.is_object()) continue;
        auto function = tool.find("function");
        if (function != tool.end() && function->is_object() && function->value("name", "") == name) return true;
    }
    return false;
}

// Each later user message clears what an earlier one gave, so the last one wins even when it has
// no content, which yields "". Text parts are joined with nothing between them: "c", an image and
// "d" give "cd".
std::string last_user_message_text(Json const& body) {
    std::string text;
    auto messages = body.find("messages");
    if (messages == body.end() || !messages->is_array()) return text;
    for (auto const& message : *messages) {
        if (!message.is_object() || message.value("role", "") != "user") continue;
        text.clear();
        auto content = message.find("content");
        if (content == message.end()) continue;
        if (content->is_string()) {
            text = content->get<std::string>();
            continue;
        }
        if (!content->is_array()) continue;
        for (auto const& part : *content)
            if (part.is_object() && part.value("type", "") == "text") text += part.value("text", "");
    }
    return text;
}

}  // namespace ravel::test
