// The loopback MCP endpoint of project context: JSON-RPC 2.0 over one HTTP
// POST per message on 127.0.0.1, one URL per agent session whose last path
// segment is the session's capability, or the bare route with the capability
// as the request's bearer token. LoopbackMcpBridge is the McpBridge the
// application state holds while it serves (started by the set-up routine,
// stopped at exit).
//
// Every route first answers 403 to a request a web page could have sent
// (refuse_foreign_page); a capability in the path decides alone; the bare route
// without a well-formed bearer answers 401. A POST is judged from its head
// first, so a client without a capability that resolves, or declaring a body
// over kHandlerBodyLimit, is answered before any of its body is read; the
// server's own limit is kServerBodyLimit. Answers are JSON or one server-sent
// event, with "mcp-session-id" echoed. Each request runs on the TaskPool under
// kRequestDeadline with a permit taken without waiting from its capability's
// pool (kPermitsPerCapability), which the work gives back only when it ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "http/http_message.h"
#include "json/json.h"
#include "project_context/tools/capabilities.h"
#include "project_context/tools/mcp_bridge.h"
#include "project_context/tools/tool_calls.h"

namespace ravel {
class LoopbackServer;
class TaskPool;
}  // namespace ravel

namespace ravel::project_context::tools::bridge {

inline constexpr std::size_t kServerBodyLimit = 524'288;
inline constexpr std::size_t kHandlerBodyLimit = 262'144;
inline constexpr std::chrono::milliseconds kRequestDeadline{1'500};
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

/// A JSON-RPC request as read from a POST body.
struct RpcRequest {
    std::optional<Json> jsonrpc;  ///< absent or null: not given
    Json id;                      ///< null: a notification
    std::string method;
    Json params;                  ///< null when absent
};

/// The body as a request; none for anything unreadable (a batch included).
std::optional<RpcRequest> read_rpc_request(std::string_view body);

/// What running one request gave: a result, no reply, or an error.
struct NoReply {};
using DispatchOutcome = std::variant<Json, NoReply, RpcFault>;

Json rpc_result(Json id, Json result);
Json rpc_error(Json id, std::int64_t code, std::string_view message);

/// Runs one "tools/call" for a scope (the endpoint's default is call_tool).
using ToolCaller = std::function<ToolCallOutcome(BridgeState const&, CapabilityScope const&, Json const&)>;
/// Told of every readable request an authorised capability sends, before it
/// runs (lets tests see what an agent's client asked).
using RequestObserver = std::function<void(CapabilityScope const&, RpcRequest const&)>;

/// What the endpoint's handlers share.
struct Endpoint {
    std::shared_ptr<BridgeState> state;
    TaskPool* pool = nullptr;
    ToolCaller tools_call;
    std::chrono::milliseconds deadline = kRequestDeadline;
    RequestObserver observe;
};

/// The outcome of one verified request's method.
DispatchOutcome dispatch(Endpoint const& endpoint, CapabilityScope const& scope, RpcRequest const& request);

/// POST "/pc-mcp/{capability}". An Authorization header is not looked at:
/// the path's capability alone decides.
void handle_post(Endpoint const& endpoint, std::string_view capability, HttpRequest const& req, HttpResponse& res);
/// The token of the request's one Authorization header when it reads
/// "Bearer {token}" (the scheme in any letter case, then spaces, then a run
/// of ASCII letters, digits, "-" and "_"); none otherwise.
std::optional<std::string> bearer_token(HttpRequest const& req);
/// POST "/pc-mcp/": handle_post with the bearer token as the capability;
/// handle_no_capability without a well-formed one.
void handle_bearer_post(Endpoint const& endpoint, HttpRequest const& req, HttpResponse& res);
/// Answers 403 (error -32004, "origin not allowed" or "host not allowed") a
/// request a web page could have sent: an Origin other than http:// on
/// 127.0.0.1, localhost or [::1] (any port), or a Host naming another host.
/// A request without Origin, as the agent CLIs send, is judged by its Host
/// alone. True when it answered.
bool refuse_foreign_page(HttpRequest const& req, HttpResponse& res);
/// 401.
void handle_no_capability(HttpRequest const& req, HttpResponse& res);
/// GET on either route: 405.
void handle_unsupported_method(HttpRequest const& req, HttpResponse& res);
/// The reply with the status, as one server-sent event when the request's
/// Accept asks for an event stream, else as JSON.
void finish(HttpRequest const& req, int status, Json const& reply, HttpResponse& res);
/// 204 without a body.
void finish_empty(HttpRequest const& req, HttpResponse& res);

/// The started bridge: its endpoint on a loopback port and its capabilities.
class LoopbackMcpBridge final : public McpBridge {
public:
    /// Binds 127.0.0.1 on a port the system picks and serves on pool. The
    /// error text names what failed.
    static std::expected<std::shared_ptr<LoopbackMcpBridge>, std::string> start(
        std::weak_ptr<ProjectContextManager> manager, TaskPool& pool, MonotonicClock clock = {},
        ToolCaller tools_call = {}, RequestObserver observe = {});
    ~LoopbackMcpBridge() override;

    std::optional<std::uint16_t> port() const;
    std::shared_ptr<BridgeState> state() const;

    std::optional<InternalMcpServer> descriptor_for_session(std::string const& session_id) override;
    std::optional<McpCapabilityScope> verify(std::string_view capability) override;
    std::size_t revoke(std::string const& session_id) override;
    std::string mint_scoped(McpCapabilityScope const& scope, std::string const& agent_name) override;
    std::optional<InternalMcpServer> descriptor_for_capability(std::string const& capability) override;
    void stop() override;
    void shutdown() override;

    /// The result of "tools/list".
    static Json tool_schemas();

    LoopbackMcpBridge(std::shared_ptr<BridgeState> state, std::shared_ptr<LoopbackServer> server, std::uint16_t port);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<BridgeState> state_;
    std::shared_ptr<LoopbackServer> server_;
    std::optional<std::uint16_t> port_;
};

}  // namespace ravel::project_context::tools::bridge
