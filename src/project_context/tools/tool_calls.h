// "tools/call" of the project-context endpoint: the tool name checked, the
// arguments read (unreadable ones become an input with every member
// absent), the tool run within the capability's scope and its output
// wrapped as an MCP tool result.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "json/json.h"
#include "project_context/tools/capabilities.h"

namespace ravel {
class TaskPool;
}

namespace ravel::project_context::tools {

/// A JSON-RPC error of a call.
struct RpcFault {
    std::int64_t code = 0;
    std::string message;

    bool operator==(RpcFault const&) const = default;
};

/// The tool result, or a JSON-RPC error for a malformed call.
using ToolCallOutcome = std::variant<Json, RpcFault>;

/// Runs one "tools/call" with the request's params (null when absent).
ToolCallOutcome call_tool(bridge::BridgeState const& state, bridge::CapabilityScope const& scope, Json const& params,
                          TaskPool& pool);

/// The "instructions" text of the endpoint's initialize answer.
std::string bootstrap_instruction();

}  // namespace ravel::project_context::tools
