// The hottest lines of an ACP agent's output, the "session/update"
// notifications of message and thought chunks and of usage updates, read off
// a reused token tape into the few members the event mapper reads from them,
// without building the JSON value of the whole line. Every other line goes
// through the client's general reader; both ways queue the same notification
// for the session's loop, so the events and their order are the same.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agents/acp/client.h"
#include "json/json.h"
#include "json/token_tape.h"

namespace ravel::agents::acp {

/// Reads lines one after the other, reusing its tape; one per reader (not
/// shared between threads).
class AcpUpdateLineReader {
public:
    AcpUpdateLineReader() = default;
    AcpUpdateLineReader(AcpUpdateLineReader const&) = delete;
    AcpUpdateLineReader& operator=(AcpUpdateLineReader const&) = delete;

    /// The params of a plain "session/update" notification whose update is an
    /// "agent_message_chunk", "agent_thought_chunk" or "usage_update",
    /// holding only "_meta" and the update's "sessionUpdate" with its
    /// "content" (a chunk) or "used", "size" and "cost" (a usage update).
    /// Nothing for every other line: not JSON, not an object, repeated keys
    /// anywhere, any member besides "jsonrpc", "method" and "params", params
    /// or update not an object, or another kind of update.
    std::optional<Json> hot_update_params(std::string_view line);

private:
    json::TokenTape tape_;
    std::string error_;
};

/// Routes one received line: a hot update straight to the client's
/// notification handler, every other line through handle_incoming_line.
void route_acp_line(AcpUpdateLineReader& reader, AcpClient& client, std::string_view line,
                    std::string const& label);

}  // namespace ravel::agents::acp
