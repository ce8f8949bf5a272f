// The lines the program writes to the Claude Code CLI's standard input: a
// user message that starts a turn, or a request on the CLI's control
// channel. Each is one compact JSON object followed by one line feed.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "agents/agent_interfaces.h"

namespace ravel::agents::claude_code {

/// The "message" of a user line: role "user" and the prompt as one string.
struct StdinUserMessage {
    std::string role = "user";
    std::string content;
};

/// One stdin line: a "user" message or a "control_request".
struct StdinMessage {
    struct User {
        StdinUserMessage message;
    };
    struct ControlRequest {
        std::string request_id;
        ControlRequestPayload request;
    };
    std::variant<User, ControlRequest> body;

    /// The user message carrying the prompt unchanged (not trimmed; may be empty).
    static StdinMessage new_user_message(std::string prompt);
    static StdinMessage control_request(std::string request_id, ControlRequestPayload request);
};

/// The compact JSON line of a message ("type" first, nested tags first),
/// ending with its only raw line feed; non-ASCII text stays UTF-8.
std::string encode_stdin_line(StdinMessage const& message);

/// encode_stdin_line of new_user_message(prompt).
std::string encode_user_message_line(std::string_view prompt);
/// encode_stdin_line of control_request(request_id, request).
std::string encode_control_request_line(std::string_view request_id, ControlRequestPayload const& request);

/// A fresh control-request id: "req_" and the 32 lower-case hexadecimal
/// digits of a random version-4 UUID.
std::string new_control_request_id();

/// The CLI's permission-mode name of a session mode: "default",
/// "acceptEdits", "plan", "auto", "dontAsk", "bypassPermissions".
std::string_view permission_mode_name(SessionMode mode);

}  // namespace ravel::agents::claude_code
