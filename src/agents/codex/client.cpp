/*
 * Matches JSON-RPC requests with their answers over a queue of outgoing lines. A request gets a
 * fresh id, its one-shot sender is filed in the pending map under that id, and its line is queued;
 * the caller keeps the receiver. The stdout reader later calls complete_pending, which takes the
 * sender out and wakes the caller. Copies of a client share one ClientInner with the id counter,
 * map, queue and handlers, and the map's lock orders sending against answering and shutdown.
 */
#include "agents/codex/client.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/text.h"
#include "core/time_format.h"

namespace ravel::agents::codex {

// Only Rpc uses code, rpc_message and data. Code 5 with message "busy" and no data reads "rpc
// error 5: busy".
std::string ClientError::message() const {
    switch (kind) {
        case Kind::Rpc:
            return fmt::format("rpc error {}: {}{}", code, rpc_message,
                               data ? fmt::format(" (data: {})", dump_json(*data)) : std::string());
        case Kind::Closed: return "transport closed before send";
        case Kind::Cancelled: return "request was cancelled";
        case Kind::Poisoned: return "internal: pending-request map poisoned";
        case Kind::OrchestrationEffectDeadlineExceeded:
            return "orchestration effect deadline elapsed before provider enqueue";
    }
    return {};
}

std::string ClientError::debug() const {
    switch (kind) {
        case Kind::Rpc:
            return fmt::format("Rpc {{ code: {}, message: {}, data: {} }}", code, debug_quote(rpc_message),
                               data ? fmt::format("Some({})", dump_json(*data)) : std::string("None"));
        case Kind::Closed: return "Closed";
        case Kind::Cancelled: return "Cancelled";
        case Kind::Poisoned: return "Poisoned";
        case Kind::OrchestrationEffectDeadlineExceeded: return "OrchestrationEffectDeadlineExceeded";
    }
    return {};
}

// Turns the peer's error object into an Rpc error, so callers handle local and remote failures as
// one type.
std::expected<Json, ClientError> PendingCodexRequest::outcome_result(RequestOutcome outcome) {
    if (auto* result = std::get_if<Json>(&outcome)) return std::move(*result);
    auto& error = std::get<jsonrpc::RpcError>(outcome);
    return std::unexpected(ClientError::rpc(error.code, std::move(error.message), std::move(error.data)));
}

// Uses up the request, as one receiver yields one outcome. A failed receive means the sender was
// dropped unanswered, which is reported as Cancelled.
std::expected<Json, ClientError> PendingCodexRequest::response() && {
    auto outcome = receiver_.recv();
    if (!outcome) return std::unexpected(ClientError::cancelled());
    return outcome_result(std::move(*outcome));
}

// None means only that the deadline passed; other failures come back inside the optional. The
// pending entry stays after a timeout, so a late answer is still matched and dropped quietly
// instead of being logged as unknown.
std::optional<std::expected<Json, ClientError>> PendingCodexRequest::response_until(
    std::chrono::steady_clock::time_point deadline) && {
    auto outcome = receiver_.recv_until(deadline);
    if (!outcome) {
        if (outcome.error() == ChannelError::TimedOut) return std::nullopt;
        return std::expected<Json, ClientError>(std::unexpected(ClientError::cancelled()));
    }
    return outcome_result(std::move(*outcome));
}

// Runs when the last strong client goes. Closing the queue lets the stdin writer finish and close
// the child's input.
ClientInner::~ClientInner() {
    if (outgoing) outgoing->close();
}

CodexClient::CodexClient(std::shared_ptr<OutgoingQueue> outgoing, std::int64_t first_id,
                         NotificationHandler notification, ServerRequestHandler server_request)
    : inner_(std::make_shared<ClientInner>(std::move(outgoing), first_id, std::move(notification),
                                           std::move(server_request))) {}

std::expected<PendingCodexRequest, ClientError> CodexClient::start_request_before_deadline(
    std::string const& method, Json params, std::optional<std::int64_t> deadline_ms) {
    // fetch_add returns the old value, so the first request carries first_id. The id is used up
    // even if the request then fails.
    jsonrpc::Id id(inner_->next_id.fetch_add(1));
    auto line = jsonrpc::Message{jsonrpc::Request{method, id, std::move(params)}}.to_wire_line();
    if (!line) return std::unexpected(ClientError::rpc(-32603, "internal: " + line.error().message()));
    auto [sender, receiver] = oneshot<RequestOutcome>();
    // Held from filing the sender until the line is queued. complete_pending takes the same lock,
    // so even an instant answer finds the entry complete.
    auto pending = inner_->pending.lock();
    // A replaced entry drops its sender: that waiter gets Cancelled.
    (*pending)[id] = std::move(sender);
    // Checked under the lock right before queuing, so time spent waiting for the lock counts. A
    // deadline of 1000 is already missed at 1000. The entry is erased because no answer will come
    // for it.
    if (deadline_ms && unix_millis() >= *deadline_ms) {
        pending->erase(id);
        return std::unexpected(ClientError::deadline_exceeded());
    }
    if (!inner_->outgoing->send(std::move(*line))) {
        pending->erase(id);
        return std::unexpected(ClientError::closed());
    }
    pending.unlock();
    return PendingCodexRequest(std::move(id), std::move(receiver));
}

std::expected<PendingCodexRequest, ClientError> CodexClient::start_request(std::string const& method, Json params) {
    return start_request_before_deadline(method, std::move(params), std::nullopt);
}

// Waits without a limit, so it must not be called on the stdout reader's thread, which delivers
// the answer.
std::expected<Json, ClientError> CodexClient::send_request(std::string const& method, Json params) {
    auto pending = start_request(method, std::move(params));
    if (!pending) return std::unexpected(pending.error());
    return std::move(*pending).response();
}

std::optional<std::expected<Json, ClientError>> CodexClient::send_request_within(std::string const& method,
                                                                                 Json params,
                                                                                 std::chrono::milliseconds limit) {
    // Fixed before the request is started: with a limit of 500 ms, 20 ms spent on queuing leaves
    // 480 ms to wait.
    auto const deadline = std::chrono::steady_clock::now() + limit;
    auto pending = start_request(method, std::move(params));
    if (!pending) return std::expected<Json, ClientError>(std::unexpected(pending.error()));
    return std::move(*pending).response_until(deadline);
}

// For messages with no entry in the pending map. Success means the line was queued, not that the
// child has read it.
std::expected<void, ClientError> CodexClient::enqueue(jsonrpc::Message const& message) {
    auto line = message.to_wire_line();
    if (!line) return std::unexpected(ClientError::rpc(-32603, "internal: " + line.error().message()));
    if (!inner_->outgoing->send(std::move(*line))) return std::unexpected(ClientError::closed());
    return {};
}

std::expected<void, ClientError> CodexClient::respond(jsonrpc::Id const& id, Json result) {
    return enqueue(jsonrpc::Message{jsonrpc::Response{id, std::move(result)}});
}

std::expected<void, ClientError> CodexClient::respond_error(jsonrpc::Id const& id, jsonrpc::RpcError error) {
    return enqueue(jsonrpc::Message{jsonrpc::ErrorResponse{std::move(error), id}});
}

std::expected<void, ClientError> CodexClient::send_notification(std::string const& method, Json params) {
    return enqueue(jsonrpc::Message{jsonrpc::Notification{method, std::move(params)}});
}

void CodexClient::complete_pending(jsonrpc::Id const& id, RequestOutcome outcome) {
    std::optional<OneshotSender<RequestOutcome>> sender;
    {
        auto pending = inner_->pending.lock();
        if (auto it = pending->find(id); it != pending->end()) {
            // Taken out under the lock but used after it, so the woken caller does not run into a
            // held lock. A second answer with the same id finds no entry and is dropped.
            sender = std::move(it->second);
            pending->erase(it);
        }
    }
    if (!sender) {
        spdlog::warn("[codex-client] response for unknown id {} — dropping", id.as_log_str());
        return;
    }
    if (!sender->send(std::move(outcome)))
        spdlog::debug("[codex-client] response for id {} arrived after caller cancelled", id.as_log_str());
}

void CodexClient::close_after_output_end() {
    // The queue is closed before the map is emptied. A request racing with this either was queued
    // earlier and is swept up below, or fails to send and removes its own entry; in the other
    // order one could be filed after the sweep and wait forever.
    inner_->outgoing->close();
    std::unordered_map<jsonrpc::Id, OneshotSender<RequestOutcome>> abandoned;
    {
        auto pending = inner_->pending.lock();
        // Swapped out so that the senders are destroyed after the lock is released, when the
        // function returns; that is what gives their waiters Cancelled.
        abandoned.swap(*pending);
    }
    if (!abandoned.empty())
        spdlog::debug("[codex-client] output ended with {} request(s) unanswered", abandoned.size());
}

WeakCodexClient CodexClient::weak() const { return WeakCodexClient(inner_); }

// The returned client is a strong one and keeps the shared state, and so the queue, open while it
// lives.
std::optional<CodexClient> WeakCodexClient::lock() const {
    auto inner = inner_.lock();
    if (!inner) return std::nullopt;
    return CodexClient(std::move(inner));
}

// Carries the distance from now over to the wall clock: a point 1500 ms ahead, at wall time 10000,
// gives 11500, and a past point gives an earlier time. A later change of the wall clock is not
// followed.
std::int64_t steady_to_epoch_ms(std::chrono::steady_clock::time_point when) {
    auto const offset = when - std::chrono::steady_clock::now();
    return unix_millis(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(offset));
}

}  // namespace ravel::agents::codex
