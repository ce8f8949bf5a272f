// ApprovalServerState: the shared state behind the loopback approval server:
// the tool approvals waiting for the user with their answer channels, the
// receipts of decisions already delivered, the response-only sessions, the
// tools each session was prompted for, and the per-run access token.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "approval/decision_receipts.h"
#include "runtime/channel.h"
#include "runtime/locked.h"

namespace ravel {

struct CommandContext;

/// The user's answer to one waiting approval request.
struct ApprovalDecision {
    bool approved = false;
    std::optional<std::string> reason;
};

/// The channel on which one waiting request receives its answer. Closing it
/// without a decision ends the wait as cancelled.
using ApprovalChannel = Channel<ApprovalDecision>;

/// What resolve() did with a decision.
enum class ResolveOutcome {
    Delivered,   ///< handed to the waiting request, or the same decision already was
    NotPending,  ///< no request waits under that id
};

/// Shared by the server's routes and every path that answers, cancels or
/// reconfigures tool approvals. Each field is behind its own lock; where
/// several are held the order is decision_receipts, pending, pending_sessions.
class ApprovalServerState {
public:
    /// Most tool names kept per session in shown_by_session.
    static constexpr std::size_t kShownPerSession = 50;
    /// How long a request put to the user waits for an answer by default.
    static constexpr std::chrono::seconds kDefaultDecisionWait{300};

    /// Empty maps, no app handle, a fresh random access token.
    ApprovalServerState();
    ApprovalServerState(ApprovalServerState const&) = delete;
    ApprovalServerState& operator=(ApprovalServerState const&) = delete;

    /// The desktop shell and the pool, once the server start-up stored them.
    AsyncLocked<std::shared_ptr<CommandContext const>> app_handle_slot;
    /// Waiting requests: request id to their answer channel.
    AsyncLocked<std::unordered_map<std::string, std::shared_ptr<ApprovalChannel>>> pending;
    /// Receipts of decisions delivered through resolve().
    AsyncLocked<DecisionReceipts> decision_receipts;
    /// Waiting requests: request id to the session they were raised for ("unknown" when none).
    AsyncLocked<std::unordered_map<std::string, std::string>> pending_sessions;
    /// Sessions whose turns may use no tool.
    AsyncLocked<std::unordered_set<std::string>> response_only_sessions;
    /// Per session, the tools the user was prompted for (or the deploy guard
    /// refused), oldest first, at most kShownPerSession.
    AsyncLocked<std::unordered_map<std::string, std::deque<std::string>>> shown_by_session;

    /// The per-run secret every caller of the server must present (hook
    /// scripts get it in their environment, the preview page with the port).
    std::string const& access_token() const { return access_token_; }
    /// Whether presented equals the access token (constant time).
    bool token_matches(std::string_view presented) const;

    /// Stores the application handle (the server start-up does so once).
    void set_app_handle(CommandContext const& app);
    /// A copy of the application handle, when stored.
    std::shared_ptr<CommandContext const> app_handle();

    bool is_response_only(std::string const& session_id);
    void set_response_only(std::string const& session_id, bool enabled);

    /// Appends the tool to the session's shown list, keeping the newest 50.
    void record_shown(std::string const& session_id, std::string const& tool_name);
    /// Whether the tool is in the session's shown list (exact match).
    bool was_shown(std::string const& session_id, std::string const& tool_name);
    /// Forgets the session's shown list.
    void clear_shown(std::string const& session_id);

    /// Delivers the user's decision to the waiting request. Errors: "approval
    /// {} was already delivered with a different decision", "Claude approval
    /// waiter closed before accepting request {}".
    std::expected<ResolveOutcome, std::string> resolve(std::string const& request_id, bool approved,
                                                      std::optional<std::string> reason);

    /// Registers a waiting request for the session (replacing one under the
    /// same id); its answer channel.
    std::shared_ptr<ApprovalChannel> register_pending(std::string const& request_id, std::string const& session_id);
    /// Removes a request's entries (harmless when already gone).
    void remove_pending(std::string const& request_id);
    /// The ids of the requests waiting for the session.
    std::vector<std::string> pending_for_session(std::string const& session_id);

    /// Ends every request still waiting for the session as cancelled (the
    /// agent gets "Approval cancelled", the front end a dismissal); the
    /// number ended. The session's exit and close call it.
    std::size_t cancel_session(std::string const& session_id);
    /// Ends one waiting request as cancelled (its client has gone); false
    /// when it no longer waits.
    bool cancel_request(std::string const& request_id);

    /// How long a request put to the user waits (300 s unless changed).
    std::chrono::milliseconds decision_wait() const;
    void set_decision_wait(std::chrono::milliseconds wait);

private:
    std::string const access_token_;
    std::atomic<std::chrono::milliseconds::rep> decision_wait_ms_;
};

}  // namespace ravel
