/*
 * Converts between one line of text and one typed message. parse_line trims and parses the text,
 * then classify_object picks the kind from which of method, id, result and error are present and
 * moves the parts out of the object. Failures travel back as ParseError values, which message()
 * turns into text. to_wire_line goes the other way, from the alternative held in body to a
 * finished line.
 */
#include "agents/codex/jsonrpc.h"

#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "json/lone_surrogates.h"

namespace ravel::agents::codex::jsonrpc {

namespace {

// Also used for values that are present but of the wrong type; the detail then says what was
// expected.
std::unexpected<ParseError> missing_field(std::string_view what) {
    return std::unexpected(ParseError{ParseError::Kind::MissingField, std::string(what)});
}

}  // namespace

// The number 5 and the text "5" both come out as 5, so this string cannot stand in for the id as a
// key.
std::string Id::as_log_str() const { return is_number() ? std::to_string(number()) : text(); }

Json Id::to_json() const { return is_number() ? Json(number()) : Json(text()); }

Json RpcError::to_json() const {
    Json out = Json::object();
    out["code"] = code;
    out["message"] = message;
    if (data) out["data"] = *data;
    return out;
}

std::expected<RpcError, std::string> RpcError::from_json(Json const& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct RpcError"));
    // An object read with every repeated key kept: the error names the first repeat.
    bool seen[3] = {false, false, false};
    for (auto const& [key, member] : value.items()) {
        // Slots 0 to 2 index seen. Slot 3 stands for any other key and must be skipped before the
        // array of three is touched.
        std::size_t slot = key == "code" ? 0 : key == "message" ? 1 : key == "data" ? 2 : 3;
        if (slot == 3) continue;
        if (seen[slot]) return std::unexpected(fmt::format("duplicate field `{}`", key));
        seen[slot] = true;
    }
    auto code = value.find("code");
    if (code == value.end()) return std::unexpected(std::string("missing field `code`"));
    if (!code->is_number_integer()) return std::unexpected(std::string("invalid type for field `code`: expected i32"));
    // An unsigned value above the signed range would wrap when read as signed:
    // 18446744073709551615 would turn into -1 and pass the check below. Capped at the signed
    // maximum, it fails that check as it must.
    std::int64_t number = code->is_number_unsigned() && code->get<std::uint64_t>() > std::uint64_t(INT64_MAX)
                              ? std::numeric_limits<std::int64_t>::max()
                              : code->get<std::int64_t>();
    if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", number));
    auto message = value.find("message");
    if (message == value.end()) return std::unexpected(std::string("missing field `message`"));
    if (!message->is_string())
        return std::unexpected(std::string("invalid type for field `message`: expected a string"));
    RpcError out;
    out.code = static_cast<std::int32_t>(number);
    out.message = message->get<std::string>();
    // An explicit null counts as absent, so to_json leaves "data" out when such an error is
    // written again.
    if (auto data = value.find("data"); data != value.end() && !data->is_null()) out.data = *data;
    return out;
}

std::string ParseError::message() const {
    switch (kind) {
        case Kind::InvalidJson: return fmt::format("invalid JSON: {}", detail);
        case Kind::NotObject: return "message is not a JSON object";
        case Kind::ResultAndError: return "response has both `result` and `error`";
        case Kind::MissingField: return fmt::format("missing required field: {}", detail);
        case Kind::NullId: return "id field is null (use a notification instead)";
        case Kind::Serialize: return fmt::format("serialize failed: {}", detail);
    }
    // Reached only by a value outside the enumeration, since each named kind returns above.
    return {};
}

std::expected<Id, ParseError> parse_id(Json const& value) {
    if (value.is_null()) return std::unexpected(ParseError{ParseError::Kind::NullId, {}});
    // Id holds a signed number, so 9223372036854775807 is the largest id accepted; one more is
    // refused instead of wrapping to a negative id.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return missing_field("integer id");
        return Id(static_cast<std::int64_t>(n));
    }
    if (value.is_number_integer()) return Id(value.get<std::int64_t>());
    // Integers have returned by now, so this refuses floating-point numbers, including 1.0, whose
    // value is whole.
    if (value.is_number()) return missing_field("integer id");
    if (value.is_string()) return Id(value.get<std::string>());
    return missing_field("id (number or string)");
}

std::expected<Message, ParseError> parse_line(std::string_view line) {
    std::string_view text = trim(line);
    // A blank line is reported as a missing payload, not as invalid JSON.
    if (text.empty()) return missing_field("payload");
    std::string mended;
    auto parsed = parse_json(json::lone_surrogates_replaced(text, mended));
    if (!parsed) return std::unexpected(ParseError{ParseError::Kind::InvalidJson, parsed.error().message});
    Json& object = *parsed;
    // This must precede the erase, which works by key and needs an object.
    if (!object.is_object()) return std::unexpected(ParseError{ParseError::Kind::NotObject, {}});
    object.erase("jsonrpc");
    return classify_object(object, &RpcError::from_json);
}

// The caller's object is consumed: id, result and params may be moved from or read in place, so it
// should not be used afterwards. Passing read_error in lets a caller supply its own reading of the
// error member while the classification stays the same.
std::expected<Message, ParseError> classify_object(
    Json& object, std::function<std::expected<RpcError, std::string>(Json const&)> const& read_error) {
    bool const has_method = object.contains("method");
    bool const has_id = object.contains("id");
    bool const has_result = object.contains("result");
    bool const has_error = object.contains("error");
    // Checked before anything else, so this pair is refused even when a method is present.
    if (has_result && has_error) return std::unexpected(ParseError{ParseError::Kind::ResultAndError, {}});
    // A method takes precedence: an object with both method and result is read as a request or
    // notification, and its result is dropped. The error branch below follows the same rule.
    if (has_result && !has_method) {
        if (!has_id) return missing_field("id");
        auto id = parse_id(object["id"]);
        if (!id) return std::unexpected(id.error());
        return Message{Response{std::move(*id), std::move(object["result"])}};
    }
    if (!has_result && !has_method && has_error) {
        if (!has_id) return missing_field("id");
        auto id = parse_id(object["id"]);
        if (!id) return std::unexpected(id.error());
        auto error = read_error(object["error"]);
        // The line itself parsed, but an unreadable error object is still reported under
        // InvalidJson, with the reader's text as detail.
        if (!error) return std::unexpected(ParseError{ParseError::Kind::InvalidJson, error.error()});
        return Message{ErrorResponse{std::move(*error), std::move(*id)}};
    }
    if (!has_method) return missing_field("method|result|error");
    if (!object["method"].is_string()) return missing_field("method");
    std::string method = object["method"].get<std::string>();
    // Absent params become null, and to_wire_line would write them out as an explicit null.
    Json params = object.contains("params") ? std::move(object["params"]) : Json();
    // The presence of the key decides, not its value: "id": null ends in a NullId error and does
    // not make the message a notification.
    if (has_id) {
        auto id = parse_id(object["id"]);
        if (!id) return std::unexpected(id.error());
        return Message{Request{std::move(method), std::move(*id), std::move(params)}};
    }
    return Message{Notification{std::move(method), std::move(params)}};
}

std::expected<std::string, ParseError> Message::to_wire_line() const {
    Json out = Json::object();
    if (auto const* r = std::get_if<Request>(&body)) {
        out["id"] = r->id.to_json();
        out["method"] = r->method;
        out["params"] = r->params;
    } else if (auto const* n = std::get_if<Notification>(&body)) {
        out["method"] = n->method;
        out["params"] = n->params;
    } else if (auto const* s = std::get_if<Response>(&body)) {
        out["id"] = s->id.to_json();
        out["result"] = s->result;
    } else {
        auto const& e = std::get<ErrorResponse>(body);
        out["id"] = e.id.to_json();
        out["error"] = e.error.to_json();
    }
    // An exception while dumping becomes a Serialize error, so callers handle write failures the
    // same way as read failures.
    try {
        std::string line = dump_json(out);
        line += '\n';
        return line;
    } catch (std::exception const& e) {
        return std::unexpected(ParseError{ParseError::Kind::Serialize, e.what()});
    }
}

}  // namespace ravel::agents::codex::jsonrpc
