// CodexClient: the JSON-RPC client of one Codex session. It numbers the
// requests the session sends, keeps the table of those still waiting for an
// answer, hands each answer to its waiter, and queues notifications and the
// session's answers to the app-server's own requests. It does no I/O: lines
// go onto an unbounded queue that the stdin writer drains, and the stdout
// reader hands answers back through complete_pending.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "agents/codex/jsonrpc.h"
#include "json/json.h"
#include "runtime/channel.h"
#include "runtime/locked.h"
#include "runtime/oneshot.h"

namespace ravel::agents::codex {

/// The queue of complete lines for the child's standard input.
using OutgoingQueue = Channel<std::string>;

/// Runs for every notification of the app-server (method, params).
using NotificationHandler = std::function<void(std::string const& method, Json params)>;
/// Runs for every request of the app-server (id, method, params).
using ServerRequestHandler = std::function<void(jsonrpc::Id id, std::string const& method, Json params)>;

/// The error of every client operation.
struct ClientError {
    enum class Kind { Rpc, Closed, Cancelled, Poisoned, OrchestrationEffectDeadlineExceeded };
    Kind kind = Kind::Closed;
    std::int32_t code = 0;     ///< Rpc
    std::string rpc_message;   ///< Rpc
    std::optional<Json> data;  ///< Rpc

    static ClientError rpc(std::int32_t code, std::string message, std::optional<Json> data = std::nullopt) {
        return {Kind::Rpc, code, std::move(message), std::move(data)};
    }
    static ClientError closed() { return {Kind::Closed, 0, {}, {}}; }
    static ClientError cancelled() { return {Kind::Cancelled, 0, {}, {}}; }
    static ClientError deadline_exceeded() { return {Kind::OrchestrationEffectDeadlineExceeded, 0, {}, {}}; }

    /// "rpc error {code}: {message}{ (data: ...)}", "transport closed before
    /// send", "request was cancelled", ...
    std::string message() const;
    /// The diagnostic form: the variant's name, for Rpc with its fields.
    std::string debug() const;
    bool operator==(ClientError const&) const = default;
};

/// A request's answer: its result or the error object received.
using RequestOutcome = std::variant<Json, jsonrpc::RpcError>;

/// A request on its way: waits for the answer. Dropping it stops waiting
/// (the table keeps its entry until the app-server answers).
class PendingCodexRequest {
public:
    PendingCodexRequest(jsonrpc::Id id, OneshotReceiver<RequestOutcome> receiver)
        : id_(std::move(id)), receiver_(std::move(receiver)) {}

    jsonrpc::Id const& id() const { return id_; }
    /// Waits without a limit: the result, Rpc for an error answer, Cancelled
    /// when the table entry went away without an answer.
    std::expected<Json, ClientError> response() &&;
    /// Waits until the deadline at most; nothing when it passed first.
    std::optional<std::expected<Json, ClientError>> response_until(std::chrono::steady_clock::time_point deadline) &&;

private:
    static std::expected<Json, ClientError> outcome_result(RequestOutcome outcome);
    jsonrpc::Id id_;
    OneshotReceiver<RequestOutcome> receiver_;
};

/// The shared record behind every copy of a client.
struct ClientInner {
    ClientInner(std::shared_ptr<OutgoingQueue> outgoing, std::int64_t first_id, NotificationHandler notification,
                ServerRequestHandler server_request)
        : outgoing(std::move(outgoing)),
          notification_handler(std::move(notification)),
          server_request_handler(std::move(server_request)),
          next_id(first_id) {}
    /// Closes the outgoing queue: the stdin writer then ends and closes the
    /// child's standard input.
    ~ClientInner();
    ClientInner(ClientInner const&) = delete;
    ClientInner& operator=(ClientInner const&) = delete;

    std::shared_ptr<OutgoingQueue> outgoing;
    NotificationHandler notification_handler;
    ServerRequestHandler server_request_handler;
    std::atomic<std::int64_t> next_id;
    AsyncLocked<std::unordered_map<jsonrpc::Id, OneshotSender<RequestOutcome>>> pending;
};

class WeakCodexClient;

/// A cheap handle on one session's client; copies share the record.
class CodexClient {
public:
    CodexClient(std::shared_ptr<OutgoingQueue> outgoing, std::int64_t first_id, NotificationHandler notification,
                ServerRequestHandler server_request);
    explicit CodexClient(std::shared_ptr<ClientInner> inner) : inner_(std::move(inner)) {}

    /// Numbers the request, registers its waiter and queues its line, all
    /// before the app-server can answer. A deadline (milliseconds since the
    /// Unix epoch) already reached sends nothing.
    std::expected<PendingCodexRequest, ClientError> start_request_before_deadline(
        std::string const& method, Json params, std::optional<std::int64_t> deadline_ms);
    std::expected<PendingCodexRequest, ClientError> start_request(std::string const& method, Json params);
    /// start_request, then the answer, without a limit.
    std::expected<Json, ClientError> send_request(std::string const& method, Json params);
    /// As send_request, waiting at most limit; nothing when it passed first.
    std::optional<std::expected<Json, ClientError>> send_request_within(std::string const& method, Json params,
                                                                         std::chrono::milliseconds limit);

    /// Queues the answer to an app-server request; never waits.
    std::expected<void, ClientError> respond(jsonrpc::Id const& id, Json result);
    std::expected<void, ClientError> respond_error(jsonrpc::Id const& id, jsonrpc::RpcError error);
    std::expected<void, ClientError> send_notification(std::string const& method, Json params);

    /// Delivers an answer (result or error object) to its waiter.
    void complete_pending(jsonrpc::Id const& id, RequestOutcome outcome);
    /// The app-server's output has ended: no answer can come any more. Every
    /// waiting request ends as Cancelled and later sends fail with Closed.
    void close_after_output_end();

    ClientInner& inner() const { return *inner_; }
    std::shared_ptr<ClientInner> const& shared() const { return inner_; }
    WeakCodexClient weak() const;

private:
    std::expected<void, ClientError> enqueue(jsonrpc::Message const& message);
    std::shared_ptr<ClientInner> inner_;
};

/// A reference to a client that does not keep it alive.
class WeakCodexClient {
public:
    WeakCodexClient() = default;
    explicit WeakCodexClient(std::weak_ptr<ClientInner> inner) : inner_(std::move(inner)) {}
    /// The client while some strong copy exists.
    std::optional<CodexClient> lock() const;

private:
    std::weak_ptr<ClientInner> inner_;
};

/// The milliseconds since the Unix epoch of a steady-clock instant.
std::int64_t steady_to_epoch_ms(std::chrono::steady_clock::time_point when);

}  // namespace ravel::agents::codex
