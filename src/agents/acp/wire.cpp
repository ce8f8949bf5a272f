/*
 * Converts between lines of text and typed JSON-RPC messages, leaving the sorting into requests,
 * notifications, responses and errors to the Codex model. Reading trims the line, mends lone
 * surrogates, parses with repeated keys kept, and then splits into two views: a raw copy of the
 * error member, which is judged strictly, and a collapsed object for the rest. Error objects may
 * come in object or array form, and both go through the same checks for code and message. Writing
 * takes the Codex line and adds the version member to it.
 */
#include "agents/acp/wire.h"

#include <limits>

#include <fmt/format.h>

#include "core/text.h"
#include "json/lone_surrogates.h"

namespace ravel::agents::acp {

namespace {

std::unexpected<ParseError> acp_missing_field(std::string_view what) {
    return std::unexpected(ParseError{ParseError::Kind::MissingField, std::string(what)});
}

// A JSON value named as the reader's type errors name it.
std::string acp_json_kind(Json const& value) {
    if (value.is_null()) return "null";
    if (value.is_boolean()) return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
    // Integers must be tested before is_number(), which is true for them as well and would name
    // them floating point.
    if (value.is_number_integer()) return fmt::format("integer `{}`", dump_json(value));
    if (value.is_number()) return fmt::format("floating point `{}`", dump_json(value));
    if (value.is_string()) return fmt::format("string {}", dump_json(value));
    if (value.is_array()) return "sequence";
    return "map";
}

std::expected<std::int32_t, std::string> acp_error_code(Json const& value) {
    if (!value.is_number_integer()) return std::unexpected(fmt::format("invalid type: {}, expected i32", acp_json_kind(value)));
    // Unsigned values are checked in their own type, because reading a large one as signed could
    // wrap: 18446744073709551615 would become -1 and pass the range check below. Negative codes
    // such as -32601 take the signed path.
    if (value.is_number_unsigned()) {
        auto n = value.get<std::uint64_t>();
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", n));
        return static_cast<std::int32_t>(n);
    }
    auto n = value.get<std::int64_t>();
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected i32", n));
    return static_cast<std::int32_t>(n);
}

std::expected<std::string, std::string> acp_error_message(Json const& value) {
    if (!value.is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string", acp_json_kind(value)));
    return value.get<std::string>();
}

std::optional<Json> acp_error_data(Json const& value) {
    // An explicit null counts the same as an absent data member.
    if (value.is_null()) return std::nullopt;
    return value;
}

// The object form, read with its repeated members still in place.
std::expected<RpcError, std::string> acp_error_from_object(Json const& value) {
    Json const* code = nullptr;
    Json const* message = nullptr;
    Json const* data = nullptr;
    for (auto it = value.begin(); it != value.end(); ++it) {
        // Maps the key to the pointer it fills; unknown members have no slot and are ignored. A
        // slot already filled reveals a repeat, so {"code":1,"code":2} fails as a duplicate before
        // the missing message is noticed.
        Json const** slot = it.key() == "code" ? &code : it.key() == "message" ? &message : it.key() == "data" ? &data : nullptr;
        if (!slot) continue;
        if (*slot) return std::unexpected(fmt::format("duplicate field `{}`", it.key()));
        *slot = &it.value();
    }
    if (!code) return std::unexpected(std::string("missing field `code`"));
    if (!message) return std::unexpected(std::string("missing field `message`"));
    RpcError out;
    auto c = acp_error_code(*code);
    if (!c) return std::unexpected(c.error());
    auto m = acp_error_message(*message);
    if (!m) return std::unexpected(m.error());
    out.code = *c;
    out.message = std::move(*m);
    if (data) {
        // The repeat check covers just the error object's own members. Inside data, repeated keys
        // are collapsed, on a copy because value is const.
        Json plain = *data;
        collapse_duplicate_keys(plain);
        out.data = acp_error_data(plain);
    }
    return out;
}

std::expected<RpcError, std::string> acp_error_from_array(Json const& value) {
    // Elements are read by position, so code and message must both be there: [5] fails with length
    // 1, while [5,"x"] is accepted without data.
    if (value.size() < 2 || value.size() > 3)
        return std::unexpected(fmt::format("invalid length {}, expected struct RpcError with 3 elements", value.size()));
    RpcError out;
    auto c = acp_error_code(value[0]);
    if (!c) return std::unexpected(c.error());
    auto m = acp_error_message(value[1]);
    if (!m) return std::unexpected(m.error());
    out.code = *c;
    out.message = std::move(*m);
    if (value.size() == 3) {
        Json plain = value[2];
        collapse_duplicate_keys(plain);
        out.data = acp_error_data(plain);
    }
    return out;
}

// The member named key that counts: the last one, as a reader that keeps
// the last of repeated keys sees it.
Json const* acp_last_member(Json const& object, std::string_view key) {
    Json const* found = nullptr;
    for (auto it = object.begin(); it != object.end(); ++it)
        if (it.key() == key) found = &it.value();
    return found;
}

}  // namespace

std::expected<RpcError, std::string> read_rpc_error(Json const& value) {
    if (value.is_object()) return acp_error_from_object(value);
    if (value.is_array()) return acp_error_from_array(value);
    return std::unexpected(fmt::format("invalid type: {}, expected struct RpcError", acp_json_kind(value)));
}

std::expected<RpcId, ParseError> parse_id(Json const& value) { return codex::jsonrpc::parse_id(value); }

std::expected<WireMessage, ParseError> parse_line(std::string_view line) {
    std::string_view text = trim(line);
    // A blank line is reported as a missing payload, not as invalid JSON.
    if (text.empty()) return acp_missing_field("payload");
    std::string mended;
    // KeepAll is required here: if the parser dropped repeated keys, read_rpc_error could never
    // see a duplicate in the error object.
    auto parsed = parse_json(json::lone_surrogates_replaced(text, mended), DuplicateKeys::KeepAll);
    if (!parsed) return std::unexpected(ParseError{ParseError::Kind::InvalidJson, parsed.error().message});
    if (!parsed->is_object()) return std::unexpected(ParseError{ParseError::Kind::NotObject, {}});
    // The error object is judged with its repeated members; everything else
    // reads the last of repeated keys.
    std::optional<Json> raw_error;
    // This copy must be taken before the value is moved and collapsed. With an error of
    // {"code":1,"code":2,"message":"x"}, the raw copy is refused for its duplicate code, whereas a
    // collapsed one would hide the repeat.
    if (Json const* e = acp_last_member(*parsed, "error")) raw_error = *e;
    Json object = std::move(*parsed);
    collapse_duplicate_keys(object);
    // Erased without a look at its value, so a line with another version or none at all is read
    // the same way.
    object.erase("jsonrpc");
    // The callback ignores the collapsed error it is handed and reads the raw copy instead.
    // raw_error is empty when the line has no error member, so the callback may run only for
    // objects that have one.
    auto message = codex::jsonrpc::classify_object(object, [&](Json const&) { return read_rpc_error(*raw_error); });
    if (!message) return std::unexpected(std::move(message.error()));
    return WireMessage{std::move(message->body)};
}

std::expected<std::string, ParseError> WireMessage::to_wire_line() const {
    // The Codex line of the same message, with "jsonrpc" put first: every
    // kind has at least one member, so the object never stays empty.
    auto line = codex::jsonrpc::Message{body}.to_wire_line();
    if (!line) return std::unexpected(line.error());
    // Position 1 is just after the opening brace, and the inserted text ends in a comma:
    // {"method":"m"} becomes {"jsonrpc":"2.0","method":"m"}.
    line->insert(1, R"("jsonrpc":"2.0",)");
    return line;
}

}  // namespace ravel::agents::acp
