/*
 * Serves the Responses API on a loopback port from a background thread, building each event stream
 * as one complete string before it is sent. A POST is recorded under the mutex, and in the same
 * locked step it takes the oldest queued function call or, with none queued, a copy of the current
 * reply text. A running number then gives each answer its own ids. Tests may change the reply,
 * queue calls and read the record while the server runs.
 */
#include "support/fake_responses_api.h"

#include <httplib.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "support/sync.h"

namespace ravel::test {

namespace {

// Formats one server-sent event. The type appears both on the event line and inside the data, and
// the blank line at the end is what closes the event. data is taken by value so that adding the
// type leaves the caller's object alone.
std::string responses_event(std::string const& type, Json data) {
    data["type"] = type;
    return "event: " + type + "\ndata: " + dump_json(data) + "\n\n";
}

Json responses_usage() {
    // Fixed counts that agree with each other: 10 input and 5 output tokens make the total of 15.
    return {{"input_tokens", 10}, {"input_tokens_details", {{"cached_tokens", 0}}}, {"output_tokens", 5},
            {"output_tokens_details", {{"reasoning_tokens", 0}}}, {"total_tokens", 15}};
}

// Builds the events of one text answer. For n = 3 the ids are resp_3 and msg_3, repeated through
// the stream so that the client can tie the delta and the finished item to the item first
// announced.
std::string responses_stream(std::string const& text, int n) {
    std::string const response_id = "resp_" + std::to_string(n);
    std::string const item_id = "msg_" + std::to_string(n);
    Json message = {{"type", "message"}, {"role", "assistant"}, {"id", item_id}, {"content", Json::array()}};
    std::string out = responses_event("response.created", {{"response", {{"id", response_id}}}});
    out += responses_event("response.output_item.added", {{"output_index", 0}, {"item", message}});
    out += responses_event("response.output_text.delta",
                           {{"item_id", item_id}, {"output_index", 0}, {"content_index", 0}, {"delta", text}});
    // The item was announced with empty content; only now, after the delta, does it get the full
    // text for the closing event.
    message["content"] = Json::array({Json{{"type", "output_text"}, {"text", text}}});
    out += responses_event("response.output_item.done", {{"output_index", 0}, {"item", message}});
    out += responses_event("response.completed", {{"response", {{"id", response_id}, {"usage", responses_usage()}}}});
    return out;
}

// One function_call output item: the model asks to run a tool.
std::string responses_function_call_stream(std::string const& name, Json const& arguments, int n) {
    std::string const response_id = "resp_" + std::to_string(n);
    Json item = {{"type", "function_call"}, {"id", "fc_" + std::to_string(n)}, {"call_id", "call_" + std::to_string(n)},
                 {"name", name},        {"arguments", ""}};
    std::string out = responses_event("response.created", {{"response", {{"id", response_id}}}});
    out += responses_event("response.output_item.added", {{"output_index", 0}, {"item", item}});
    // Empty when the item was announced, the arguments are filled in for the done event. They are
    // sent as a string holding JSON text, not as a nested object.
    item["arguments"] = dump_json(arguments);
    item["status"] = "completed";
    out += responses_event("response.output_item.done", {{"output_index", 0}, {"item", item}});
    out += responses_event("response.completed", {{"response", {{"id", response_id}, {"usage", responses_usage()}}}});
    return out;
}

}  // namespace

struct FakeResponsesApi::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    mutable std::mutex mutex;
    std::vector<Json> requests;
    std::vector<std::string> authorizations;
    std::deque<std::pair<std::string, Json>> calls;
    std::string reply = "Hello from the fake Responses API.";
    std::atomic<int> count{0};
};

FakeResponsesApi::FakeResponsesApi() : impl_(std::make_unique<Impl>()) {
    Impl* impl = impl_.get();
    impl->server.Post(R"(/v1/responses.*)", [impl](httplib::Request const& req, httplib::Response& res) {
        std::string text;
        std::optional<std::pair<std::string, Json>> call;
        {
            // Recording the request and taking its call under one lock keeps them in step: with
            // simultaneous requests, queued calls go out in the order in which the requests were
            // recorded.
            std::lock_guard lock(impl->mutex);
            // A body that does not parse is stored as null rather than skipped, so requests and
            // authorizations keep matching indexes.
            impl->requests.push_back(parse_json(req.body).value_or(Json()));
            impl->authorizations.push_back(req.get_header_value("Authorization"));
            text = impl->reply;
            if (!impl->calls.empty()) {
                call = std::move(impl->calls.front());
                impl->calls.pop_front();
            }
        }
        // Numbers start at 1 and are distinct, but as this runs outside the lock, simultaneous
        // requests may be numbered in another order than they were recorded.
        int const n = ++impl->count;
        res.set_content(call ? responses_function_call_stream(call->first, call->second, n) : responses_stream(text, n),
                        "text/event-stream");
    });
    impl->server.Get(R"(/v1/models.*)", [](httplib::Request const&, httplib::Response& res) {
        res.set_content(R"({"object":"list","data":[],"models":[]})", "application/json");
    });
    // Binding first fixes the port before the thread starts, so port() needs no lock.
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() only ends a server that is already running, so the constructor waits for that;
    // otherwise an early destructor could block in join().
    eventually([impl] { return impl->server.is_running(); });
}

FakeResponsesApi::~FakeResponsesApi() {
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

int FakeResponsesApi::port() const { return impl_->port; }

std::string FakeResponsesApi::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1"; }

void FakeResponsesApi::set_reply(std::string text) {
    std::lock_guard lock(impl_->mutex);
    impl_->reply = std::move(text);
}

void FakeResponsesApi::queue_function_call(std::string name, Json arguments) {
    std::lock_guard lock(impl_->mutex);
    impl_->calls.emplace_back(std::move(name), std::move(arguments));
}

std::vector<Json> FakeResponsesApi::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::vector<std::string> FakeResponsesApi::authorizations() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->authorizations;
}

std::string last_user_input_text(Json const& body) {
    std::string text;
    auto input = body.find("input");
    if (input == body.end() || !input->is_array()) return text;
    for (auto const& item : *input) {
        if (!item.is_object() || item.value("role", "") != "user") continue;
        // Each user item starts afresh, so the last one wins and its input_text parts are joined
        // without a separator: user "a", then user "b" and "c", gives "bc". Clearing before the
        // content check means that a last user item whose content is not an array yields an empty
        // text, not that of an earlier one.
        text.clear();
        auto content = item.find("content");
        if (content == item.end() || !content->is_array()) continue;
        for (auto const& part : *content)
            if (part.is_object() && part.value("type", "") == "input_text") text += part.value("text", "");
    }
    return text;
}

}  // namespace ravel::test
