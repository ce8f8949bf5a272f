// Codex approvals: the app-server's requests for a decision turned into the
// "tool-approval-request" payload and a pending entry under a fresh approval
// id, the answers in the shape each method expects, and the gate that
// recognises calls of the program's own Project Context tools.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agents/codex/jsonrpc.h"
#include "agents/codex/thread_state.h"
#include "json/json.h"
#include "project_context/tools/bridge.h"

namespace ravel::agents {
struct SessionConfig;
}

namespace ravel::agents::codex {

/// The payload of "tool-approval-request": {"requestId", "wexelSessionId",
/// "toolName", "toolInput"}. requestId is the approval id, never the agent's.
struct ApprovalRequest {
    std::string request_id;
    std::string session_id;
    std::string tool_name;
    Json tool_input;

    Json to_json() const;
};

/// The decision of an answer.
enum class ApprovalDecision { Accept, Decline, Cancel };

/// The JSON-RPC id to answer and the result to send with it.
struct ApprovalResponse {
    jsonrpc::Id id;
    Json result;
};

/// The answer of a pending request for a decision; the answer data counts
/// only with accept.
ApprovalResponse build_response(ServerRequestKind const& kind, ApprovalDecision decision, std::optional<Json> answer);
/// Takes the pending request and builds its answer; none when nothing is
/// pending under the approval id.
std::optional<ApprovalResponse> build_response_for(ThreadState& state, std::string const& approval_id,
                                                   ApprovalDecision decision, std::optional<Json> answer = std::nullopt);

/// Classifies a request of one of the seven approval methods, registers it
/// as pending and returns its prompt; none (nothing registered) otherwise.
std::optional<ApprovalRequest> classify_server_request(ThreadState& state, std::string const& session_id,
                                                       jsonrpc::Id const& request_id, std::string const& method,
                                                       Json const& params);

/// The URL of the internal Project Context server entry when it is that
/// server on a valid loopback address ("http://127.0.0.1:{port}/pc-mcp/{cap}").
std::optional<std::string> validated_internal_server_url(project_context::tools::bridge::InternalMcpServer const& server);

/// The tool a request asks about: "toolName" with "server", else "tool" with
/// "namespace" (trimmed, non-blank).
struct RequestedToolIdentity {
    std::string tool;
    std::optional<std::string> server;

    static std::optional<RequestedToolIdentity> read(Json const& value);
};

/// The session's recogniser of internal Project Context tool calls.
struct InternalToolGate {
    std::string session_id;
    std::string working_dir;
    std::string effective_working_dir;
    project_context::tools::bridge::InternalMcpServer server;

    /// None when the session takes no internal tools, lists no valid internal
    /// server, or has a blank session id or working directory.
    static std::optional<InternalToolGate> for_session(SessionConfig const& config);
    /// Whether the identity is a call of an internal tool of this session.
    bool accepts(std::string const& session_id, RequestedToolIdentity const& identity, bool project_context_enabled) const;
};

}  // namespace ravel::agents::codex
