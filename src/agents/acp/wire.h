// The Agent Client Protocol's JSON-RPC 2.0 lines: the message model, the
// writer of one line (compact JSON with "jsonrpc": "2.0" first and a single
// line feed) and the reader of one received line. Ids, error objects and
// parse errors are those of the Codex JSON-RPC model; ACP differs in the
// "jsonrpc" member it writes and in the forms of the error object it reads.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "agents/acp/session_state.h"
#include "agents/codex/jsonrpc.h"
#include "json/json.h"

namespace ravel::agents::acp {

/// A JSON-RPC error object: code, message, optional data.
using RpcError = codex::jsonrpc::RpcError;
/// Why a line could not be read or a message not written.
using ParseError = codex::jsonrpc::ParseError;

using WireRequest = codex::jsonrpc::Request;
using WireNotification = codex::jsonrpc::Notification;
using WireResponse = codex::jsonrpc::Response;
using WireErrorResponse = codex::jsonrpc::ErrorResponse;

/// One message in either direction.
struct WireMessage {
    std::variant<WireRequest, WireNotification, WireResponse, WireErrorResponse> body;

    /// {"jsonrpc": "2.0", then id/method/params, method/params, id/result or
    /// id/error} as compact JSON and one line feed.
    std::expected<std::string, ParseError> to_wire_line() const;
};

/// Reads one received line; the "jsonrpc" member is ignored.
std::expected<WireMessage, ParseError> parse_line(std::string_view line);

/// Reads an "id" member: an integer within the signed 64-bit range or a text.
std::expected<RpcId, ParseError> parse_id(Json const& value);

/// Reads an error object: {"code", "message", "data"?} (a repeated member
/// fails with "duplicate field `{}`") or the array [code, message, data?].
/// The error is the reader's text.
std::expected<RpcError, std::string> read_rpc_error(Json const& value);

}  // namespace ravel::agents::acp
