// A loopback stand-in for the LLM providers' HTTP APIs, their key endpoints
// and the release-content host: every request recorded (method, path,
// headers, body); answers scripted per path — status, body and content type,
// delivered whole, chunked, with a declared length that differs from the
// body, or after a stall before or after the head.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "json/json_fwd.h"
#include "support/fake_http_service.h"

namespace ravel::test {

/// One scripted answer.
struct ScriptedReply {
    enum class Delivery {
        Whole,
        Chunked,          ///< chunked transfer encoding, 1,000-byte pieces
        DeclaredLength,   ///< Content-Length is declared_length, whatever the body's size
        StallBeforeHead,  ///< waits stall, then answers whole
        StallAfterHead,   ///< sends the head, waits stall, then the body
    };
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    Delivery delivery = Delivery::Whole;
    std::size_t declared_length = 0;
    std::chrono::milliseconds stall{0};
};

/// A JSON answer of status 200.
ScriptedReply json_reply(Json const& body, int status = 200);

/// The reply bodies of the four chat APIs carrying text and token counts.
Json anthropic_reply(std::string const& text, int input_tokens = 11, int output_tokens = 7);
/// An Anthropic reply that opens with a thinking block before its text.
Json anthropic_thinking_reply(std::string const& text);
Json chat_completion_reply(std::string const& text, int prompt_tokens = 11, int completion_tokens = 7);
Json gemini_reply(std::string const& text, int prompt_tokens = 11, int candidates_tokens = 7);

class FakeProviderApi {
public:
    FakeProviderApi();
    ~FakeProviderApi();
    FakeProviderApi(FakeProviderApi const&) = delete;
    FakeProviderApi& operator=(FakeProviderApi const&) = delete;

    /// The answer to every later request of path (any method) once its queue
    /// is empty. Paths without an answer get 404 with an empty body.
    void answer(std::string const& path, ScriptedReply reply);
    /// One answer for the next request of path, before the standing one.
    void queue(std::string const& path, ScriptedReply reply);
    /// The requests received so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    /// The requests received so far for one path.
    std::vector<RecordedRequest> requests_for(std::string const& path) const;
    /// "http://127.0.0.1:{port}".
    std::string base() const;
    /// The "providerEndpoints" settings object sending the four providers and
    /// the release-content host here.
    Json endpoint_overrides() const;

    /// The chat paths of the four providers (Gemini's for one model).
    static std::string anthropic_path() { return "/v1/messages"; }
    static std::string openai_path() { return "/v1/chat/completions"; }
    static std::string gemini_path(std::string const& model) { return "/v1beta/models/" + model + ":generateContent"; }
    static std::string openrouter_path() { return "/api/v1/chat/completions"; }

private:
    struct Server;
    std::unique_ptr<Server> server_;
};

}  // namespace ravel::test
