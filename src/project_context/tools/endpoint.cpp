/*
 * Serves JSON-RPC tool calls over loopback HTTP to clients that hold a capability. start binds the
 * server and registers each POST route with a gate that judges the request head and a handler that
 * ends in handle_post. There the capability is resolved, the body parsed, a permit taken and
 * dispatch run on the task pool, while the request thread waits up to the deadline. finish and
 * finish_empty write the replies. BridgeState is shared by the bridge object and the handlers; the
 * bridge's mutex_ guards only its own pointers and port, and the table has its own lock.
 */
#include "project_context/tools/endpoint.h"

#include <future>

#include <fmt/format.h>

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "http/loopback_origin.h"
#include "http/loopback_server.h"
#include "json/lone_surrogates.h"
#include "project_context/tools/tool_definitions.h"
#include "runtime/task_pool.h"

namespace ravel::project_context::tools::bridge {

namespace {

constexpr std::string_view kRoute = "/pc-mcp/";

// Only the four request members count here; a repeated unknown name gets slot -1 and passes. Two
// "id" members bring slot 1 to 2 and fail.
bool repeats_a_request_member(Json const& object) {
    int counts[4] = {0, 0, 0, 0};
    for (auto const& [key, value] : object.items()) {
        int const slot = key == "jsonrpc" ? 0 : key == "id" ? 1 : key == "method" ? 2 : key == "params" ? 3 : -1;
        if (slot >= 0 && ++counts[slot] > 1) return true;
    }
    return false;
}

Json const* member(Json const& object, char const* key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Whether the first Accept value, made only of tabs and visible ASCII, asks
// for an event stream.
bool wants_event_stream(HttpRequest const& req) {
    if (!req.has_header("Accept")) return false;
    std::string const accept = req.get_header_value("Accept");
    // One byte outside tab and 0x20 to 0x7E voids the whole value, and finish then answers in
    // plain JSON.
    for (char c : accept)
        if (c != '\t' && (c < ' ' || c > '~')) return false;
    return to_lower_ascii(accept).find("text/event-stream") != std::string::npos;
}

void echo_session_header(HttpRequest const& req, HttpResponse& res) {
    if (req.has_header("mcp-session-id")) res.set_header("mcp-session-id", req.get_header_value("mcp-session-id"));
}

Json initialize_result() {
    return Json{{"protocolVersion", kProtocolVersion},
                {"capabilities", Json{{"tools", Json::object()}}},
                {"serverInfo", Json{{"name", kProjectContextServerName}, {"version", "1"}}},
                {"instructions", bootstrap_instruction()}};
}

}  // namespace

std::optional<RpcRequest> read_rpc_request(std::string_view body) {
    std::string mended;
    // Repeated members must survive parsing, or repeats_a_request_member below would have nothing
    // to find.
    auto parsed = parse_json(json::lone_surrogates_replaced(body, mended), DuplicateKeys::KeepAll);
    if (!parsed) return std::nullopt;
    Json const& value = *parsed;
    Json const* fields[4] = {nullptr, nullptr, nullptr, nullptr};
    if (value.is_array()) {
        // The positional form; a batch fails at its first element, which is
        // no text for "jsonrpc".
        if (value.size() > 4) return std::nullopt;
        for (std::size_t i = 0; i < value.size(); ++i) fields[i] = &value[i];
    } else if (value.is_object()) {
        if (repeats_a_request_member(value)) return std::nullopt;
        fields[0] = member(value, "jsonrpc");
        fields[1] = member(value, "id");
        fields[2] = member(value, "method");
        fields[3] = member(value, "params");
    } else {
        return std::nullopt;
    }
    RpcRequest request;
    // A null jsonrpc counts as left out, and dispatch lets a missing version pass.
    if (fields[0] && !fields[0]->is_null()) {
        if (!fields[0]->is_string()) return std::nullopt;
        request.jsonrpc = *fields[0];
    }
    if (fields[1]) request.id = *fields[1];
    if (fields[2]) {
        if (!fields[2]->is_string()) return std::nullopt;
        request.method = fields[2]->get<std::string>();
    }
    if (fields[3]) request.params = *fields[3];
    return request;
}

Json rpc_result(Json id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Json rpc_error(Json id, std::int64_t code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"error", Json{{"code", code}, {"message", message}}}};
}

// Runs on a pool thread when called from handle_post. The version is checked before the method, so
// a wrong version hides an unknown method. A fault is returned as a value, and handle_post adds
// the id to it.
DispatchOutcome dispatch(Endpoint const& endpoint, CapabilityScope const& scope, RpcRequest const& request) {
    if (request.jsonrpc && *request.jsonrpc != "2.0") return RpcFault{-32600, "unsupported jsonrpc version"};
    std::string const& method = request.method;
    if (method == "ping") return Json::object();
    if (method == "initialize") return initialize_result();
    if (method == "tools/list") return tool_schemas();
    if (method == "tools/call") {
        ToolCallOutcome outcome = endpoint.tools_call
                                      ? endpoint.tools_call(*endpoint.state, scope, request.params)
                                      : call_tool(*endpoint.state, scope, request.params, *endpoint.pool);
        if (auto* fault = std::get_if<RpcFault>(&outcome)) return *fault;
        return std::get<Json>(std::move(outcome));
    }
    if (method == "notifications/initialized" || method == "notifications/cancelled") return NoReply{};
    return RpcFault{-32601, fmt::format("unknown method '{}'", method)};
}

void finish(HttpRequest const& req, int status, Json const& reply, HttpResponse& res) {
    std::string text = dump_json(reply);
    if (text.empty()) text = "{}";
    res.status = status;
    // An event's data field ends at a line break, so the JSON text must be one line for a client
    // to read it whole.
    if (wants_event_stream(req))
        res.set_content(fmt::format("event: message\ndata: {}\n\n", text), "text/event-stream");
    else
        res.set_content(std::move(text), "application/json");
    echo_session_header(req, res);
}

void finish_empty(HttpRequest const& req, HttpResponse& res) {
    res.status = 204;
    res.body.clear();
    echo_session_header(req, res);
}

// True means the 403 is already written and the caller must stop. A request with neither Origin
// nor Host passes. An Origin must begin with the plain http scheme and name a loopback authority,
// so an https origin and the literal "null" both fail at the scheme.
bool refuse_foreign_page(HttpRequest const& req, HttpResponse& res) {
    std::string_view refusal;
    if (req.has_header("Origin")) {
        std::string const origin = req.get_header_value("Origin");
        constexpr std::string_view kScheme = "http://";
        if (!origin.starts_with(kScheme) || !is_loopback_authority(std::string_view(origin).substr(kScheme.size())))
            refusal = "origin not allowed";
    }
    if (refusal.empty() && req.has_header("Host") && !is_loopback_authority(trim(req.get_header_value("Host"))))
        refusal = "host not allowed";
    if (refusal.empty()) return false;
    finish(req, 403, rpc_error(nullptr, -32004, refusal), res);
    return true;
}

void handle_no_capability(HttpRequest const& req, HttpResponse& res) {
    finish(req, 401, rpc_error(nullptr, -32001, "unauthorized"), res);
}

// Gives the token of a single Authorization header, or none. "Bearer  abc" loses six characters,
// then two spaces, and yields "abc"; "Bearerabc" has its token at offset 0 and is refused.
std::optional<std::string> bearer_token(HttpRequest const& req) {
    std::optional<std::string> value;
    for (auto const& [name, text] : req.headers) {
        if (to_lower_ascii(name) != "authorization") continue;
        if (value) return std::nullopt;  // more than one: none of them is taken
        value = text;
    }
    if (!value) return std::nullopt;
    std::string_view rest = trim(*value);
    constexpr std::string_view kScheme = "bearer";
    if (rest.size() <= kScheme.size() || to_lower_ascii(rest.substr(0, kScheme.size())) != kScheme) return std::nullopt;
    rest.remove_prefix(kScheme.size());
    std::size_t const token_at = rest.find_first_not_of(' ');
    if (token_at == 0 || token_at == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(token_at);
    // The same 64 characters new_capability draws from; another one refuses the token before the
    // table is asked.
    for (char c : rest)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return std::nullopt;
    return std::string(rest);
}

namespace {

// The body length a request declares, when it declares one in plain digits.
std::optional<std::uint64_t> declared_length(HttpRequest const& req) {
    // With a transfer coding the length header does not tell the body's size; handle_post measures
    // the body itself later.
    if (req.has_header("Transfer-Encoding") || !req.has_header("Content-Length")) return std::nullopt;
    std::string const text = req.get_header_value("Content-Length");
    // Nineteen digits reach at most 9999999999999999999, below 2^64, so the sum below cannot
    // overflow.
    if (text.empty() || text.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// What a POST is answered from its head alone, in the order its handler
// checks the same: a page of another site, no well-formed bearer token (none
// stands for it), a declared body over the handler's limit, a capability
// that does not resolve. Nothing of the body is read for a client turned
// away here.
void refuse_before_body(Endpoint const& endpoint, std::optional<std::string> const& capability,
                        HttpRequest const& req, HttpResponse& res) {
    if (refuse_foreign_page(req, res)) return;
    if (!capability) return handle_no_capability(req, res);
    if (auto length = declared_length(req); length && *length > kHandlerBodyLimit) {
        finish(req, 413, rpc_error(nullptr, -32002, "request body too large"), res);
        return;
    }
    // A successful lookup already renews the last use. handle_post looks up again, since the
    // capability may be revoked while the body arrives.
    if (!endpoint.state->resolve(*capability)) handle_no_capability(req, res);
}

}  // namespace

void handle_bearer_post(Endpoint const& endpoint, HttpRequest const& req, HttpResponse& res) {
    auto token = bearer_token(req);
    if (!token) {
        handle_no_capability(req, res);
        return;
    }
    handle_post(endpoint, *token, req, res);
}

void handle_unsupported_method(HttpRequest const& req, HttpResponse& res) {
    finish(req, 405, rpc_error(nullptr, -32600, "this endpoint accepts POST only"), res);
}

// Blocks its thread until the reply is ready or the deadline passes. Size, access and load
// problems get their own HTTP status, while JSON-RPC faults travel with status 200.
void handle_post(Endpoint const& endpoint, std::string_view capability, HttpRequest const& req, HttpResponse& res) {
    if (req.body.size() > kHandlerBodyLimit) {
        finish(req, 413, rpc_error(nullptr, -32002, "request body too large"), res);
        return;
    }
    auto resolved = endpoint.state->resolve(capability);
    if (!resolved) {
        finish(req, 401, rpc_error(nullptr, -32001, "unauthorized"), res);
        return;
    }
    auto request = read_rpc_request(req.body);
    if (!request) {
        finish(req, 200, rpc_error(nullptr, -32700, "invalid JSON"), res);
        return;
    }
    // Called before a permit is taken, so the observer also sees calls that end in 429.
    if (endpoint.observe) endpoint.observe(resolved->scope, *request);
    // Copied now because request is moved into the job below, while the id is still needed for the
    // reply.
    Json const id = request->id;
    // A null id counts as none: given a permit, such a request still runs, but gets 204 even when
    // it fails.
    bool const notification = id.is_null();
    auto permit = Permit::take(resolved->permits);
    // A pool of 8 lets eight calls run; a ninth gets 429, or as a notification an empty 204 with
    // nothing run.
    if (!permit) {
        if (notification)
            finish_empty(req, res);
        else
            finish(req, 429, rpc_error(id, -32003, "too many concurrent calls"), res);
        return;
    }
    // The work holds the permit until it ends, also past the deadline: a
    // client that keeps timing out cannot pile up more than its permits.
    auto promise = std::make_shared<std::promise<DispatchOutcome>>();
    std::future<DispatchOutcome> done = promise->get_future();
    // The job owns its scope, request and endpoint copy, as this function may return first; the
    // task pool is held by plain pointer. The promise is shared because it cannot be copied
    // itself, and the permit goes back when the job object is destroyed.
    endpoint.pool->spawn([endpoint, scope = std::move(resolved->scope), request = std::move(*request), promise,
                          permit = std::move(*permit)]() mutable {
        try {
            promise->set_value(dispatch(endpoint, scope, request));
        } catch (std::exception const& e) {
            promise->set_value(RpcFault{-32603, "internal error"});
        }
    });
    // On timeout the job keeps running and its late result goes unread; dropping a promise's
    // future does not wait, unlike one from std::async.
    DispatchOutcome outcome = done.wait_for(endpoint.deadline) == std::future_status::ready
                                  ? done.get()
                                  : DispatchOutcome{RpcFault{-32603, "request deadline elapsed"}};
    // Tested before the fault, so a notification's error is not reported to the client.
    if (notification || std::holds_alternative<NoReply>(outcome)) {
        finish_empty(req, res);
        return;
    }
    if (auto* fault = std::get_if<RpcFault>(&outcome)) {
        finish(req, 200, rpc_error(id, fault->code, fault->message), res);
        return;
    }
    finish(req, 200, rpc_result(id, std::get<Json>(std::move(outcome))), res);
}

LoopbackMcpBridge::LoopbackMcpBridge(std::shared_ptr<BridgeState> state, std::shared_ptr<LoopbackServer> server,
                                     std::uint16_t port)
    : state_(std::move(state)), server_(std::move(server)), port_(port) {}

LoopbackMcpBridge::~LoopbackMcpBridge() = default;

std::expected<std::shared_ptr<LoopbackMcpBridge>, std::string> LoopbackMcpBridge::start(
    std::weak_ptr<ProjectContextManager> manager, TaskPool& pool, MonotonicClock clock, ToolCaller tools_call,
    RequestObserver observe) {
    // Port 0 lets the system choose a free port; s.port() reads it back below.
    auto server = LoopbackServer::bind(0);
    if (!server) return std::unexpected(server.error().text);
    auto state = std::make_shared<BridgeState>(std::move(manager), std::move(clock));
    // The POST handlers copy this, keeping the state alive as long as they exist. The pool is only
    // pointed to and must outlive the server and its jobs.
    Endpoint endpoint{state, &pool, std::move(tools_call), kRequestDeadline, std::move(observe)};
    LoopbackServer& s = **server;
    s.set_body_limit(kServerBodyLimit);
    // A client names its capability either in the path or as its bearer
    // token on the bare route. Each route reads only its own form: a request
    // to a capability's path is judged by the path, whatever it also sends
    // as Authorization.
    // Every route first turns away what a web page of another site sends
    // (through DNS rebinding, say): only agents on this machine are served.
    auto local_only = [](HttpHandler handler) {
        return [handler = std::move(handler)](HttpRequest const& req, HttpResponse& res) {
            if (!refuse_foreign_page(req, res)) handler(req, res);
        };
    };
    // A POST is judged from its head first (refuse_before_body), so that no
    // client without a capability has any of its body read.
    std::string const with_capability = std::string(kRoute) + "([^/]+)";
    // "/pc-mcp/abc" minus the eight characters of the route gives "abc". The route pattern ensures
    // at least one character and no slash, so the result has a value and substr stays in range.
    auto path_capability = [](HttpRequest const& req) {
        return std::optional<std::string>(std::string_view(req.path).substr(kRoute.size()));
    };
    s.post(
        with_capability,
        [endpoint, path_capability](HttpRequest const& req, HttpResponse& res) {
            handle_post(endpoint, *path_capability(req), req, res);
        },
        BodyGate{[endpoint, path_capability](HttpRequest const& req, HttpResponse& res) {
            refuse_before_body(endpoint, path_capability(req), req, res);
        }});
    s.get(with_capability, local_only(handle_unsupported_method));
    s.post(
        std::string(kRoute), [endpoint](HttpRequest const& req, HttpResponse& res) { handle_bearer_post(endpoint, req, res); },
        BodyGate{[endpoint](HttpRequest const& req, HttpResponse& res) {
            refuse_before_body(endpoint, bearer_token(req), req, res);
        }});
    s.get(std::string(kRoute), local_only(handle_unsupported_method));
    std::uint16_t const port = s.port();
    s.start([](std::string const& error) {
        spdlog::warn("[project-context] internal MCP listener stopped: {}", redact_capability(error));
    });
    spdlog::info("[project-context] internal MCP listener on {}:{}", "127.0.0.1", port);
    return std::make_shared<LoopbackMcpBridge>(std::move(state), std::move(*server), port);
}

std::optional<std::uint16_t> LoopbackMcpBridge::port() const {
    std::lock_guard lock(mutex_);
    return port_;
}

// A copy of the pointer, so a caller may go on using the state while shutdown drops the member.
std::shared_ptr<BridgeState> LoopbackMcpBridge::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

// Port and state are read under separate locks, so a shutdown in between can leave a port without
// a state; both are tested.
std::optional<InternalMcpServer> LoopbackMcpBridge::descriptor_for_session(std::string const& session_id) {
    auto const p = port();
    auto const s = state();
    std::string_view const id = trim(session_id);
    if (!p || !s || id.empty()) return std::nullopt;
    auto capability = s->capability_of_session(id);
    if (!capability) return std::nullopt;
    return descriptor(*p, *capability);
}

std::optional<McpCapabilityScope> LoopbackMcpBridge::verify(std::string_view capability) {
    auto const s = state();
    if (!s) return std::nullopt;
    auto resolved = s->resolve(capability);
    if (!resolved) return std::nullopt;
    return std::move(resolved->scope);
}

// Calls already running keep their own scope and finish. The count is 0 after shutdown.
std::size_t LoopbackMcpBridge::revoke(std::string const& session_id) {
    auto const s = state();
    return s ? s->revoke_session(session_id).size() : 0;
}

std::string LoopbackMcpBridge::mint_scoped(McpCapabilityScope const& scope, std::string const& agent_name) {
    auto const s = state();
    if (!s) return {};
    McpCapabilityScope granted = scope;
    granted.agent_id = agent_name;
    return s->mint(std::move(granted));
}

// Trims first so that no surrounding space enters the URL. The lookup confirms the capability and
// also renews it.
std::optional<InternalMcpServer> LoopbackMcpBridge::descriptor_for_capability(std::string const& capability) {
    auto const p = port();
    auto const s = state();
    std::string_view const bare = trim(capability);
    if (!p || !s || bare.empty() || !s->resolve(bare)) return std::nullopt;
    return descriptor(*p, bare);
}

// Leaves server_, state_ and port_ in place, so port() still answers afterwards. The pointers are
// copied and the lock dropped first, so that readers of the members do not wait while the server
// stops.
void LoopbackMcpBridge::stop() {
    std::shared_ptr<LoopbackServer> server;
    std::shared_ptr<BridgeState> s;
    {
        std::lock_guard lock(mutex_);
        server = server_;
        s = state_;
    }
    if (server) server->stop();
    if (s) s->clear();
}

// Takes the members out under the lock, so a second call finds null pointers and does nothing, and
// later minting gives an empty string.
void LoopbackMcpBridge::shutdown() {
    std::shared_ptr<LoopbackServer> server;
    std::shared_ptr<BridgeState> s;
    {
        std::lock_guard lock(mutex_);
        server = std::exchange(server_, nullptr);
        s = std::exchange(state_, nullptr);
        port_.reset();
    }
    if (server) server->stop();
    if (s) s->clear();
}

// The qualifier matters: the bare name would find this member and call itself without end.
Json LoopbackMcpBridge::tool_schemas() { return bridge::tool_schemas(); }

}  // namespace ravel::project_context::tools::bridge
