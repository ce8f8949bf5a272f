// A stand-in for the OpenAI Responses API on 127.0.0.1 for tests that run
// the real Codex CLI: POST /v1/responses answered as a server-sent event
// stream with one assistant message (the reply text), or with a queued
// function call; every request recorded with its Authorization header; GET
// on /v1/models answers an empty list.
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
    /// Answers the next request that carries no queued call yet with a call
    /// of the named tool (arguments sent as their JSON text), in queue order;
    /// the requests after it get the reply text again.
    void queue_function_call(std::string name, Json arguments);
    /// The bodies of the POST requests received so far.
    std::vector<Json> requests() const;
    /// The Authorization header of each POST request, in order ("" when absent).
    std::vector<std::string> authorizations() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The text of the last user message of a Responses API request body.
std::string last_user_input_text(Json const& body);

}  // namespace ravel::test
