/*
 * Turns a prompt or a control request into the bytes of one stdin line. The two convenience
 * encoders build a StdinMessage through its factory functions and pass it to encode_stdin_line, so
 * the JSON shape and the closing line feed are decided in one place. No state is kept between
 * calls.
 */
#include "agents/claude_code/stdin_message.h"

#include "core/random.h"
#include "json/json.h"

namespace ravel::agents::claude_code {

namespace {

// The visitor has one overload per request type and no catch-all, so a new alternative in
// ControlRequestPayload stops the build here until it gets its own subtype.
Json control_payload_json(ControlRequestPayload const& request) {
    struct Visitor {
        Json operator()(control::Interrupt const&) const { return Json{{"subtype", "interrupt"}}; }
        Json operator()(control::Initialize const&) const { return Json{{"subtype", "initialize"}}; }
        Json operator()(control::SetModel const& r) const {
            return Json{{"subtype", "set_model"}, {"model", r.model}};
        }
        Json operator()(control::SetPermissionMode const& r) const {
            return Json{{"subtype", "set_permission_mode"}, {"mode", r.mode}};
        }
    };
    return std::visit(Visitor{}, request);
}

}  // namespace

StdinMessage StdinMessage::new_user_message(std::string prompt) {
    return StdinMessage{User{StdinUserMessage{"user", std::move(prompt)}}};
}

StdinMessage StdinMessage::control_request(std::string request_id, ControlRequestPayload request) {
    return StdinMessage{ControlRequest{std::move(request_id), std::move(request)}};
}

std::string encode_stdin_line(StdinMessage const& message) {
    Json line;
    if (auto const* user = std::get_if<StdinMessage::User>(&message.body)) {
        line = Json{{"type", "user"},
                    {"message", Json{{"role", user->message.role}, {"content", user->message.content}}}};
    } else {
        auto const& request = std::get<StdinMessage::ControlRequest>(message.body);
        line = Json{{"type", "control_request"},
                    {"request_id", request.request_id},
                    {"request", control_payload_json(request.request)}};
    }
    std::string text = dump_json(line);
    // The reader splits on line feeds, so this must be the only raw one. A prompt of two lines
    // stays on one, because JSON writes the break inside a string as an escape.
    text.push_back('\n');
    return text;
}

std::string encode_user_message_line(std::string_view prompt) {
    return encode_stdin_line(StdinMessage::new_user_message(std::string(prompt)));
}

std::string encode_control_request_line(std::string_view request_id, ControlRequestPayload const& request) {
    return encode_stdin_line(StdinMessage::control_request(std::string(request_id), request));
}

std::string new_control_request_id() { return "req_" + uuid_v4_simple(); }

std::string_view permission_mode_name(SessionMode mode) {
    switch (mode) {
    case SessionMode::Normal: return "default";
    case SessionMode::AutoAccept: return "acceptEdits";
    case SessionMode::Plan: return "plan";
    case SessionMode::Auto: return "auto";
    case SessionMode::DontAsk: return "dontAsk";
    case SessionMode::BypassPermissions: return "bypassPermissions";
    }
    // Reached only by a value outside the listed modes, for instance one cast from an integer; it
    // is then treated like Normal.
    return "default";
}

}  // namespace ravel::agents::claude_code
