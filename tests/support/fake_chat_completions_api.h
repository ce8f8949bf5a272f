// A stand-in for the OpenAI Chat Completions API on 127.0.0.1 for tests that
// run a real CLI through an OpenAI-compatible provider: POST
// /v1/chat/completions answered as a server-sent event stream of
// `chat.completion.chunk` lines ending with "data: [DONE]": the reply text
// and a usage chunk, or a queued tool call (finish reason "tool_calls");
// every request recorded with its Authorization header; GET on /v1/models
// lists the one model.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json/json.h"

namespace ravel::test {

/// The usage every answer reports.
inline constexpr int kFakeChatPromptTokens = 21;
inline constexpr int kFakeChatCompletionTokens = 7;

class FakeChatCompletionsApi {
public:
    explicit FakeChatCompletionsApi(std::string model = "fake-model");
    ~FakeChatCompletionsApi();
    FakeChatCompletionsApi(FakeChatCompletionsApi const&) = delete;
    FakeChatCompletionsApi& operator=(FakeChatCompletionsApi const&) = delete;

    int port() const;
    /// "http://127.0.0.1:{port}/v1", the provider's base URL.
    std::string base_url() const;
    std::string const& model() const;
    /// The text of every following reply.
    void set_reply(std::string text);
    /// Answers the next request that offers the named tool with a call of it
    /// (arguments sent as their JSON text, in two deltas), in queue order;
    /// requests offering no such tool (a title request, say) and the ones
    /// after it get the reply text.
    void queue_tool_call(std::string name, Json arguments);
    /// The bodies of the POST requests received so far.
    std::vector<Json> requests() const;
    /// The Authorization header of each POST request, in order ("" when absent).
    std::vector<std::string> authorizations() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// Whether a Chat Completions request body offers a tool of that name.
bool offers_tool(Json const& body, std::string const& name);
/// The text of the last user message of a Chat Completions request body.
std::string last_user_message_text(Json const& body);

}  // namespace ravel::test
