// A stand-in for the Messages API on 127.0.0.1 for tests that run a real
// agent CLI: POST /v1/messages, answered streamed (server-sent events) when
// the request asks for "stream": true and as one JSON message otherwise.
//
// Replies are scripted: each streamed request takes the next queued reply
// (push); a request whose last user text holds a marker takes that marker's
// reply (reply_when); every other request gets the default reply (a short
// text unless set_default changed it). Every request is recorded.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "json/json.h"

namespace ravel::test {

/// The fake API server; listening from construction until destruction.
class FakeMessagesApi {
public:
    /// One scripted answer.
    struct Reply {
        enum class Kind { Text, ToolUse, Error };
        Kind kind = Kind::Text;
        std::string text = "Hello from fake.";  ///< Text
        std::string tool_name;                  ///< ToolUse
        Json tool_input;                        ///< ToolUse
        int status = 200;                       ///< Error: the HTTP status
        std::string error_type;                 ///< Error: e.g. "authentication_error"
        std::string error_message;              ///< Error

        static Reply text_reply(std::string text);
        static Reply tool_use(std::string name, Json input);
        static Reply error(int status, std::string type, std::string message);
    };

    /// One request as received.
    struct Request {
        std::string path;  ///< with its query, e.g. "/v1/messages?beta=true"
        Json body;         ///< null when the body was not JSON
        bool stream = false;
        std::string api_key;  ///< the x-api-key header
    };

    FakeMessagesApi();
    ~FakeMessagesApi();
    FakeMessagesApi(FakeMessagesApi const&) = delete;
    FakeMessagesApi& operator=(FakeMessagesApi const&) = delete;

    int port() const;
    /// "http://127.0.0.1:{port}", the value for ANTHROPIC_BASE_URL.
    std::string base_url() const;

    /// Queues the reply of the next streamed request.
    void push(Reply reply);
    /// The reply of requests whose last user text contains marker.
    void reply_when(std::string marker, Reply reply);
    /// The reply when nothing else applies.
    void set_default(Reply reply);

    std::vector<Request> requests() const;
    /// The number of requests received so far.
    std::size_t request_count() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

/// The text of the last user message of a Messages API request body (text
/// blocks and tool results joined).
std::string last_user_text(Json const& body);

}  // namespace ravel::test
