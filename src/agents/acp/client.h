// AcpClient: the JSON-RPC client of one ACP session. It numbers the requests
// the session sends (from 0), keeps the table of those still waiting for an
// answer, hands each answer to its waiter, queues notifications and the
// answers to the agent's own requests, and routes every received line. It
// does no I/O: lines go onto an unbounded queue that the stdin writer
// drains, and the stdout reader hands each received line to
// handle_incoming_line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "agents/acp/wire.h"
#include "json/json.h"
#include "runtime/channel.h"
#include "runtime/locked.h"
#include "runtime/oneshot.h"

namespace ravel::agents::acp {

/// The queue of complete lines for the agent's standard input.
using AcpOutgoingQueue = Channel<std::string>;

/// Runs for every notification of the agent (method, params); must not wait.
using AcpNotificationHandler = std::function<void(std::string const& method, Json params)>;
/// Runs for every request of the agent (id, method, params); must not wait.
using AcpRequestHandler = std::function<void(RpcId id, std::string const& method, Json params)>;

/// The error of every client operation.
struct AcpClientError {
    enum class Kind { Rpc, TransportClosed, Cancelled, Timeout };
    Kind kind = Kind::TransportClosed;
    std::int32_t code = 0;     ///< Rpc
    std::string text;          ///< Rpc: the message; Timeout: the method
    std::optional<Json> data;  ///< Rpc
    std::chrono::milliseconds timeout{0};  ///< Timeout

    static AcpClientError rpc(std::int32_t code, std::string message, std::optional<Json> data = std::nullopt) {
        return {Kind::Rpc, code, std::move(message), std::move(data), {}};
    }
    static AcpClientError transport_closed() { return {Kind::TransportClosed, 0, {}, {}, {}}; }
    static AcpClientError cancelled() { return {Kind::Cancelled, 0, {}, {}, {}}; }
    static AcpClientError timed_out(std::string method, std::chrono::milliseconds after) {
        return {Kind::Timeout, 0, std::move(method), {}, after};
    }

    /// "rpc error {code}: {message}{ (data: ...)}", "transport closed before
    /// send", "request was cancelled", "{method} timed out after {duration}".
    std::string message() const;
    bool operator==(AcpClientError const&) const = default;
};

/// A request's answer: its result or the error object received.
using AcpReply = std::variant<Json, RpcError>;

/// A request on its way. Dropping it stops waiting; the table keeps the
/// entry until the agent answers or the connection drains the table.
class AcpPendingRequest {
public:
    AcpPendingRequest(RpcId id, OneshotReceiver<AcpReply> receiver) : id_(std::move(id)), receiver_(std::move(receiver)) {}

    RpcId const& id() const { return id_; }
    /// Waits without a limit: the result, Rpc for an error answer, Cancelled
    /// when the entry went away without an answer.
    std::expected<Json, AcpClientError> wait() &&;
    /// Waits until the deadline at most; nothing when it passed first.
    std::optional<std::expected<Json, AcpClientError>> wait_until(std::chrono::steady_clock::time_point deadline);

private:
    RpcId id_;
    OneshotReceiver<AcpReply> receiver_;
};

/// The requests waiting for answers, and whether answers can still come.
struct AcpPendingTable {
    std::unordered_map<RpcId, OneshotSender<AcpReply>> waiting;
    bool reader_gone = false;  ///< the agent's output has ended: nothing more will be answered
};

/// The shared record behind every copy of a client.
struct AcpClientInner {
    AcpClientInner(std::shared_ptr<AcpOutgoingQueue> outgoing, std::int64_t first_id,
                   AcpNotificationHandler notification, AcpRequestHandler request)
        : outgoing(std::move(outgoing)),
          notification_handler(std::move(notification)),
          request_handler(std::move(request)),
          next_id(first_id) {}
    /// Closes the outgoing queue: the stdin writer then ends and closes the
    /// agent's standard input.
    ~AcpClientInner();
    AcpClientInner(AcpClientInner const&) = delete;
    AcpClientInner& operator=(AcpClientInner const&) = delete;

    std::shared_ptr<AcpOutgoingQueue> outgoing;
    AcpNotificationHandler notification_handler;
    AcpRequestHandler request_handler;
    std::atomic<std::int64_t> next_id;
    AsyncLocked<AcpPendingTable> pending;
};

class WeakAcpClient;

/// A cheap handle on one session's client; copies share the record.
class AcpClient {
public:
    AcpClient(std::shared_ptr<AcpOutgoingQueue> outgoing, std::int64_t first_id, AcpNotificationHandler notification,
              AcpRequestHandler request);
    explicit AcpClient(std::shared_ptr<AcpClientInner> inner) : inner_(std::move(inner)) {}

    /// Numbers the request, registers its waiter and queues its line, all
    /// before the agent can answer. A deadline (milliseconds since the Unix
    /// epoch) already reached sends nothing and fails as Cancelled.
    std::expected<AcpPendingRequest, AcpClientError> begin_request_before_deadline(
        std::string const& method, Json params, std::optional<std::int64_t> deadline_ms);
    /// Sends a request and waits for its answer at most limit; the entry is
    /// removed when the limit passes (Timeout).
    std::expected<Json, AcpClientError> send_request_with_timeout(std::string const& method, Json params,
                                                                  std::chrono::milliseconds limit);

    /// Queue a notification, or the answer to one of the agent's requests;
    /// never wait.
    std::expected<void, AcpClientError> send_notification(std::string const& method, Json params);
    std::expected<void, AcpClientError> respond(RpcId const& id, Json result);
    std::expected<void, AcpClientError> respond_error(RpcId const& id, RpcError error);

    /// Parses one received line and routes it: requests and notifications to
    /// the handlers, answers to complete_pending; a line that does not parse
    /// is logged under label and skipped.
    void handle_incoming_line(std::string_view line, std::string const& label);
    /// Delivers an answer to the request waiting under id.
    void complete_pending(RpcId const& id, AcpReply reply);
    /// The agent's output has ended: every waiting request ends as Cancelled
    /// now, and later requests fail at once the same way.
    void fail_in_flight();
    /// True once fail_in_flight has run: nothing will be answered any more.
    bool answers_ended() const;

    AcpClientInner& inner() const { return *inner_; }
    std::shared_ptr<AcpClientInner> const& shared() const { return inner_; }
    WeakAcpClient weak() const;

private:
    std::expected<void, AcpClientError> enqueue(WireMessage const& message);
    std::shared_ptr<AcpClientInner> inner_;
};

/// A reference to a client that does not keep it alive.
class WeakAcpClient {
public:
    WeakAcpClient() = default;
    explicit WeakAcpClient(std::weak_ptr<AcpClientInner> inner) : inner_(std::move(inner)) {}
    /// The client while some strong copy exists.
    std::optional<AcpClient> lock() const;

private:
    std::weak_ptr<AcpClientInner> inner_;
};

}  // namespace ravel::agents::acp
