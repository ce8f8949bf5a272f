// The Codex app-server's JSON-RPC messages: one compact JSON object per line
// in both directions, without a "jsonrpc" member. The message model, the
// reader of one received line and the writer of one line to send.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/json.h"

namespace ravel::agents::codex::jsonrpc {

/// A request id: a signed 64-bit number or a text. The number 5 and the
/// text "5" are different ids.
class Id {
public:
    Id() = default;
    Id(std::int64_t number) : value_(number) {}
    Id(std::string text) : value_(std::move(text)) {}
    Id(char const* text) : value_(std::string(text)) {}

    bool is_number() const { return std::holds_alternative<std::int64_t>(value_); }
    std::int64_t number() const { return std::get<std::int64_t>(value_); }
    std::string const& text() const { return std::get<std::string>(value_); }
    /// The decimal digits of a number, or the text itself.
    std::string as_log_str() const;
    /// A JSON number or a JSON string.
    Json to_json() const;

    bool operator==(Id const&) const = default;

private:
    std::variant<std::int64_t, std::string> value_{std::int64_t{0}};
};

/// The error object of an error response.
struct RpcError {
    std::int32_t code = 0;
    std::string message;
    std::optional<Json> data;

    bool operator==(RpcError const&) const = default;
    /// {"code", "message", "data" only when present}.
    Json to_json() const;
    /// "code" and "message" required, "data" optional, other members ignored;
    /// "missing field `{}`" when a required member is absent, "duplicate
    /// field `{}`" when one occurs twice.
    static std::expected<RpcError, std::string> from_json(Json const& value);
};

struct Request {
    std::string method;
    Id id;
    Json params;
};
struct Notification {
    std::string method;
    Json params;
};
struct Response {
    Id id;
    Json result;
};
struct ErrorResponse {
    RpcError error;
    Id id;
};

/// Why a line could not be read or a message not written.
struct ParseError {
    enum class Kind { InvalidJson, NotObject, ResultAndError, MissingField, NullId, Serialize };
    Kind kind = Kind::InvalidJson;
    std::string detail;  ///< the reader's or writer's text, or the missing field's description

    /// "invalid JSON: {}", "message is not a JSON object", ...
    std::string message() const;
    bool operator==(ParseError const&) const = default;
};

/// One protocol message.
struct Message {
    std::variant<Request, Notification, Response, ErrorResponse> body;

    /// The compact JSON object and a single line feed; members in the order
    /// of the kind (request: id, method, params; notification: method,
    /// params; response: id, result; error response: id, error).
    std::expected<std::string, ParseError> to_wire_line() const;
};

/// Reads one received line (without its line break).
/// Classifies a parsed message object whose "jsonrpc" member is gone;
/// `read_error` reads its "error" member.
std::expected<Message, ParseError> classify_object(
    Json& object, std::function<std::expected<RpcError, std::string>(Json const&)> const& read_error);

std::expected<Message, ParseError> parse_line(std::string_view line);
/// Reads the value of an "id" member.
std::expected<Id, ParseError> parse_id(Json const& value);

}  // namespace ravel::agents::codex::jsonrpc

template <>
struct std::hash<ravel::agents::codex::jsonrpc::Id> {
    std::size_t operator()(ravel::agents::codex::jsonrpc::Id const& id) const noexcept {
        if (id.is_number()) return std::hash<std::int64_t>{}(id.number()) * 2;
        return std::hash<std::string>{}(id.text()) * 2 + 1;
    }
};
