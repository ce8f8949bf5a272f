/*
 * Matches JSON-RPC answers to the callers waiting for them. A request is entered in a shared table
 * under its id before its line is queued; the reader's side later takes the entry out and passes
 * the answer through a one-shot channel. An entry leaves the table by an answer, a failed send, a
 * timeout or the end of the agent's output, and a sender dropped unused wakes its waiter as
 * Cancelled. The table is touched only under its lock, while writing lines and delivering answers
 * happen outside it.
 */
#include "agents/acp/client.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/child_reaping.h"
#include "core/text.h"
#include "core/time_format.h"

namespace ravel::agents::acp {

namespace {

// Folds both kinds of answer into the client's result type, so an error object sent by the agent
// reaches the caller as Kind::Rpc.
std::expected<Json, AcpClientError> acp_reply_result(AcpReply reply) {
    if (auto* result = std::get_if<Json>(&reply)) return std::move(*result);
    auto& error = std::get<RpcError>(reply);
    return std::unexpected(AcpClientError::rpc(error.code, std::move(error.message), std::move(error.data)));
}

}  // namespace

std::string AcpClientError::message() const {
    switch (kind) {
        case Kind::Rpc:
            return fmt::format("rpc error {}: {}{}", code, text,
                               data ? fmt::format(" (data: {})", dump_json(*data)) : std::string());
        case Kind::TransportClosed: return "transport closed before send";
        case Kind::Cancelled: return "request was cancelled";
        case Kind::Timeout: return fmt::format("{} timed out after {}", text, duration_debug_text(timeout));
    }
    return {};
}

// Callable only on an rvalue, since it uses the request up. Receiving fails once the sender is
// gone, which is how a drained table shows up here.
std::expected<Json, AcpClientError> AcpPendingRequest::wait() && {
    auto reply = receiver_.recv();
    if (!reply) return std::unexpected(AcpClientError::cancelled());
    return acp_reply_result(std::move(*reply));
}

// The outer optional tells "not yet" from "finished": empty means the deadline passed and the
// request is still pending, so it may be waited on again. A lost sender is a final result,
// Cancelled.
std::optional<std::expected<Json, AcpClientError>> AcpPendingRequest::wait_until(
    std::chrono::steady_clock::time_point deadline) {
    auto reply = receiver_.recv_until(deadline);
    if (!reply) {
        if (reply.error() == ChannelError::TimedOut) return std::nullopt;
        return std::expected<Json, AcpClientError>(std::unexpected(AcpClientError::cancelled()));
    }
    return acp_reply_result(std::move(*reply));
}

// Runs when the last strong handle goes; weak handles do not delay it.
AcpClientInner::~AcpClientInner() {
    if (outgoing) outgoing->close();
}

AcpClient::AcpClient(std::shared_ptr<AcpOutgoingQueue> outgoing, std::int64_t first_id,
                     AcpNotificationHandler notification, AcpRequestHandler request)
    : inner_(std::make_shared<AcpClientInner>(std::move(outgoing), first_id, std::move(notification),
                                              std::move(request))) {}

// Each failure after registration takes the entry out again, so no unsent request stays in the
// table. The id is used up even then, which leaves a gap in the numbering.
std::expected<AcpPendingRequest, AcpClientError> AcpClient::begin_request_before_deadline(
    std::string const& method, Json params, std::optional<std::int64_t> deadline_ms) {
    // The atomic step gives copies of the client on different threads distinct ids, beginning with
    // first_id.
    RpcId id(inner_->next_id.fetch_add(1));
    auto [sender, receiver] = oneshot<AcpReply>();
    {
        // The flag is checked and the entry added under one lock. fail_in_flight sets the flag and
        // empties the table under the same lock, so a request is either refused here or cancelled
        // there, and cannot be left waiting.
        auto table = inner_->pending.lock();
        // Nothing could answer it any more: the reader has gone.
        if (table->reader_gone) return std::unexpected(AcpClientError::cancelled());
        // An earlier entry of the same id is dropped: its waiter gets Cancelled.
        table->waiting[id] = std::move(sender);
    }
    auto forget = [&] {
        auto table = inner_->pending.lock();
        table->waiting.erase(id);
    };
    auto line = WireMessage{WireRequest{method, id, std::move(params)}}.to_wire_line();
    if (!line) {
        forget();
        return std::unexpected(AcpClientError::rpc(-32603, "internal: " + line.error().message()));
    }
    // Checked after the line is built, right before queueing, so time spent on the lock or on a
    // large params counts too. A deadline equal to the current millisecond has passed.
    if (deadline_ms && unix_millis() >= *deadline_ms) {
        forget();
        return std::unexpected(AcpClientError::cancelled());
    }
    if (!inner_->outgoing->send(std::move(*line))) {
        forget();
        return std::unexpected(AcpClientError::transport_closed());
    }
    return AcpPendingRequest(std::move(id), std::move(receiver));
}

// The limit is counted from after the line is queued, on the steady clock, so changes to the
// system time do not affect it.
std::expected<Json, AcpClientError> AcpClient::send_request_with_timeout(std::string const& method, Json params,
                                                                         std::chrono::milliseconds limit) {
    auto pending = begin_request_before_deadline(method, std::move(params), std::nullopt);
    if (!pending) return std::unexpected(pending.error());
    auto const now = std::chrono::steady_clock::now();
    // A limit too large to add waits without one.
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now))
        return std::move(*pending).wait();
    if (auto reply = pending->wait_until(now + limit)) return std::move(*reply);
    {
        // Without this the entry would stay until the agent answered. An answer arriving later
        // finds no entry and is logged as unknown; one that arrives just before the erase is lost
        // too, and the caller still gets Timeout.
        auto table = inner_->pending.lock();
        table->waiting.erase(pending->id());
    }
    return std::unexpected(AcpClientError::timed_out(method, limit));
}

// Success means only that the line was queued, not that the agent has read it. A message that
// cannot be written as JSON is reported under JSON-RPC's internal error code.
std::expected<void, AcpClientError> AcpClient::enqueue(WireMessage const& message) {
    auto line = message.to_wire_line();
    if (!line) return std::unexpected(AcpClientError::rpc(-32603, "internal: " + line.error().message()));
    if (!inner_->outgoing->send(std::move(*line))) return std::unexpected(AcpClientError::transport_closed());
    return {};
}

std::expected<void, AcpClientError> AcpClient::send_notification(std::string const& method, Json params) {
    return enqueue(WireMessage{WireNotification{method, std::move(params)}});
}

// The id must be the one received with the agent's request, as the agent matches the answer by it.
std::expected<void, AcpClientError> AcpClient::respond(RpcId const& id, Json result) {
    return enqueue(WireMessage{WireResponse{id, std::move(result)}});
}

std::expected<void, AcpClientError> AcpClient::respond_error(RpcId const& id, RpcError error) {
    return enqueue(WireMessage{WireErrorResponse{std::move(error), id}});
}

// Handlers run directly on the calling thread, so a slow one holds up all later lines, including
// answers others wait for. A message whose handler is unset is dropped.
void AcpClient::handle_incoming_line(std::string_view line, std::string const& label) {
    auto message = parse_line(line);
    if (!message) {
        spdlog::warn("[acp {}] parse error: {} (line: {})", label, log_excerpt(message.error().message()),
                     log_excerpt(line));
        return;
    }
    auto& body = message->body;
    if (auto* r = std::get_if<WireRequest>(&body)) {
        if (inner_->request_handler) inner_->request_handler(std::move(r->id), r->method, std::move(r->params));
    } else if (auto* n = std::get_if<WireNotification>(&body)) {
        if (inner_->notification_handler) inner_->notification_handler(n->method, std::move(n->params));
    } else if (auto* s = std::get_if<WireResponse>(&body)) {
        complete_pending(s->id, AcpReply(std::move(s->result)));
    } else {
        auto& e = std::get<WireErrorResponse>(body);
        complete_pending(e.id, AcpReply(std::move(e.error)));
    }
}

// Taking the sender out of the table makes delivery happen at most once: a second answer with the
// same id finds nothing and is only logged.
void AcpClient::complete_pending(RpcId const& id, AcpReply reply) {
    std::optional<OneshotSender<AcpReply>> sender;
    {
        auto table = inner_->pending.lock();
        if (auto it = table->waiting.find(id); it != table->waiting.end()) {
            sender = std::move(it->second);
            table->waiting.erase(it);
        }
    }
    if (!sender) {
        spdlog::warn("[acp-client] response for unknown id {} — dropping", id.as_log_str());
        return;
    }
    // Fails when the caller has dropped its pending request, which leaves the table entry behind
    // until now.
    if (!sender->send(std::move(reply)))
        spdlog::debug("[acp-client] response for id {} arrived after caller cancelled", id.as_log_str());
}

// May be called again: the second call finds an empty table and changes nothing.
void AcpClient::fail_in_flight() {
    std::unordered_map<RpcId, OneshotSender<AcpReply>> abandoned;
    {
        auto table = inner_->pending.lock();
        table->reader_gone = true;
        // The senders are moved out so that they are destroyed after the lock is released; waiters
        // woken by that can then take the lock themselves.
        abandoned.swap(table->waiting);
    }
    if (!abandoned.empty())
        spdlog::debug("[acp-client] child gone — cancelling {} in-flight request(s)", abandoned.size());
    // Dropping the senders ends every waiter as Cancelled.
}

bool AcpClient::answers_ended() const { return inner_->pending.lock()->reader_gone; }

WeakAcpClient AcpClient::weak() const { return WeakAcpClient(inner_); }

// The returned client is a strong handle, so the outgoing queue is not closed by the destructor
// while it is held.
std::optional<AcpClient> WeakAcpClient::lock() const {
    auto inner = inner_.lock();
    if (!inner) return std::nullopt;
    return AcpClient(std::move(inner));
}

}  // namespace ravel::agents::acp
