/*
 * Tracks tool approvals from the moment a request starts waiting until it is answered or
 * cancelled. register_pending files a channel under the request id; resolve sends the decision
 * down that channel and leaves a receipt, while the cancel methods close the channel instead. The
 * maps pending and pending_sessions describe the same requests, so methods that add or remove a
 * request update both. Nested locks follow one fixed order, which keeps two threads from each
 * holding a lock the other needs.
 */
#include "approval/approval_server_state.h"

#include <algorithm>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/random.h"
#include "shell/command_registry.h"

namespace ravel {

namespace {

// 32 random bytes as 64 lower-case hex digits.
std::string mint_access_token() {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (unsigned char b : random_bytes(32)) {
        // High half first, so the byte 0xAF becomes "af" and 32 bytes give 64 characters.
        token.push_back(kHex[b >> 4]);
        token.push_back(kHex[b & 0xf]);
    }
    return token;
}

// The form in which receipts compare decisions, so the reason counts as well as the verdict. A
// missing reason becomes null, which is not equal to an empty string.
Json decision_value(bool approved, std::optional<std::string> const& reason) {
    Json value = Json::object();
    value["approved"] = approved;
    value["reason"] = reason ? Json(*reason) : Json(nullptr);
    return value;
}

}  // namespace

ApprovalServerState::ApprovalServerState()
    : access_token_(mint_access_token()),
      decision_wait_ms_(std::chrono::duration_cast<std::chrono::milliseconds>(kDefaultDecisionWait).count()) {}

bool ApprovalServerState::token_matches(std::string_view presented) const {
    // Length first (the token's length is no secret), then every byte, so the
    // time taken does not tell how much of a guess was right.
    if (presented.size() != access_token_.size()) return false;
    // Differing bits gather here through OR and are never cleared, so one mismatch anywhere leaves
    // a nonzero result: 'a' (0x61) against 'b' (0x62) gives 0x03.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < presented.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(access_token_[i]);
    return diff == 0;
}

void ApprovalServerState::set_app_handle(CommandContext const& app) {
    auto slot = app_handle_slot.lock();
    *slot = std::make_shared<CommandContext const>(app);
}

// The shared pointer is copied while the lock is held, so the caller's context stays alive even if
// the slot is replaced later.
std::shared_ptr<CommandContext const> ApprovalServerState::app_handle() { return *app_handle_slot.lock(); }

bool ApprovalServerState::is_response_only(std::string const& session_id) {
    return response_only_sessions.lock()->contains(session_id);
}

void ApprovalServerState::set_response_only(std::string const& session_id, bool enabled) {
    auto set = response_only_sessions.lock();
    if (enabled)
        set->insert(session_id);
    else
        set->erase(session_id);
}

void ApprovalServerState::record_shown(std::string const& session_id, std::string const& tool_name) {
    auto shown = shown_by_session.lock();
    auto& list = (*shown)[session_id];
    // Repeats are not merged: a tool prompted for twice takes two places, and so pushes older
    // names out sooner.
    list.push_back(tool_name);
    while (list.size() > kShownPerSession) list.pop_front();
}

bool ApprovalServerState::was_shown(std::string const& session_id, std::string const& tool_name) {
    auto shown = shown_by_session.lock();
    auto it = shown->find(session_id);
    return it != shown->end() && std::ranges::find(it->second, tool_name) != it->second.end();
}

void ApprovalServerState::clear_shown(std::string const& session_id) { shown_by_session.lock()->erase(session_id); }

std::expected<ResolveOutcome, std::string> ApprovalServerState::resolve(std::string const& request_id, bool approved,
                                                                       std::optional<std::string> reason) {
    // Built before reason is moved into the channel below, since the receipt needs the text too.
    Json value = decision_value(approved, reason);
    // Held until the method returns, so two answers to one request cannot both pass the check
    // before either has recorded its receipt.
    auto receipts = decision_receipts.lock();
    switch (receipts->check(request_id, value)) {
    case ReceiptCheck::Conflict:
        return std::unexpected(fmt::format("approval {} was already delivered with a different decision", request_id));
    case ReceiptCheck::Duplicate:
        // A repeated answer succeeds without a second send. Approving twice with no reason gives
        // Delivered both times; approving again with a new reason is a Conflict.
        return ResolveOutcome::Delivered;
    case ReceiptCheck::New:
        break;
    }
    auto waiting = pending.lock();
    auto it = waiting->find(request_id);
    if (it == waiting->end()) {
        spdlog::warn("No pending approval for request_id: {}", request_id);
        return ResolveOutcome::NotPending;
    }
    if (!it->second->try_send(ApprovalDecision{approved, std::move(reason)}))
        return std::unexpected(fmt::format("Claude approval waiter closed before accepting request {}", request_id));
    // Entries are removed and the receipt written only after the send succeeded, so a failed
    // delivery cannot later pass for a duplicate.
    waiting->erase(it);
    pending_sessions.lock()->erase(request_id);
    receipts->record(request_id, std::move(value));
    return ResolveOutcome::Delivered;
}

std::shared_ptr<ApprovalChannel> ApprovalServerState::register_pending(std::string const& request_id,
                                                                       std::string const& session_id) {
    auto channel = std::make_shared<ApprovalChannel>();
    // Both locks are held while the two entries are written, so cancel_session cannot find one
    // without the other.
    auto waiting = pending.lock();
    auto sessions = pending_sessions.lock();
    (*waiting)[request_id] = channel;
    (*sessions)[request_id] = session_id;
    return channel;
}

void ApprovalServerState::remove_pending(std::string const& request_id) {
    auto waiting = pending.lock();
    auto sessions = pending_sessions.lock();
    waiting->erase(request_id);
    sessions->erase(request_id);
}

std::vector<std::string> ApprovalServerState::pending_for_session(std::string const& session_id) {
    std::vector<std::string> ids;
    auto sessions = pending_sessions.lock();
    // The map is keyed by request, so a session's requests are found by scanning all of them; the
    // ids come back in no particular order.
    for (auto const& [id, owner] : *sessions)
        if (owner == session_id) ids.push_back(id);
    return ids;
}

std::size_t ApprovalServerState::cancel_session(std::string const& session_id) {
    std::size_t ended = 0;
    auto waiting = pending.lock();
    auto sessions = pending_sessions.lock();
    for (auto it = sessions->begin(); it != sessions->end();) {
        if (it->second != session_id) {
            ++it;
            continue;
        }
        // Only a request whose channel is still in pending is closed and counted; a session entry
        // without one is just dropped.
        if (auto w = waiting->find(it->first); w != waiting->end()) {
            w->second->close();
            waiting->erase(w);
            ++ended;
        }
        // Erasing invalidates the current iterator, so the loop continues from the one that erase
        // returns.
        it = sessions->erase(it);
    }
    return ended;
}

bool ApprovalServerState::cancel_request(std::string const& request_id) {
    auto waiting = pending.lock();
    auto sessions = pending_sessions.lock();
    sessions->erase(request_id);
    auto it = waiting->find(request_id);
    if (it == waiting->end()) return false;
    it->second->close();
    waiting->erase(it);
    return true;
}

std::chrono::milliseconds ApprovalServerState::decision_wait() const {
    // Relaxed order is enough because the number stands alone and no other data is published
    // through it.
    return std::chrono::milliseconds(decision_wait_ms_.load(std::memory_order_relaxed));
}

void ApprovalServerState::set_decision_wait(std::chrono::milliseconds wait) {
    decision_wait_ms_.store(wait.count(), std::memory_order_relaxed);
}

}  // namespace ravel
