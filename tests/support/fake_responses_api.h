// A stand-in for the OpenAI Responses API on 127.0.0.1 for tests that run
// the real Codex CLI: POST /v1/responses answered as a server-sent event
// stream with one assistant message (the reply text), every request
// recorded; GET on /v1/models answers an empty list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "json/json.h"

namespace ravel::test {

class FakeResponsesApi {
public:
    FakeResponsesApi();
    ~FakeResponsesApi();
    FakeResponsesApi(FakeResponsesApi const&) = delete;
    FakeResponsesApi& operator=(FakeResponsesApi const&) = delete;

    int port() const;
    /// "http://127.0.0.1:{port}/v1", the provider's base URL.
    std::string base_url() const;
    /// The text of every following reply.
    void set_reply(std::string text);
    /// The bodies of the POST requests received so far.
    std::vector<Json> requests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The text of the last user message of a Responses API request body.
std::string last_user_input_text(Json const& body);

}  // namespace ravel::test
