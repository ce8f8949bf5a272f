// The user's decision on a tool approval, delivered exactly once to whichever
// agent runtime raised it, and the switch that makes a session's turns
// response-only.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ravel {
class AppState;
}

namespace ravel::session {

/// Whether a decision reached the owner of its request.
enum class ApprovalDelivery {
    Delivered,  ///< an owner took it now, or had already taken the same decision
    Unknown,    ///< no pending approval owns the request id any more
};

/// "delivered" or "unknown".
std::string_view approval_delivery_text(ApprovalDelivery delivery);

/// The approval server's failure text as an agent error's text ("Protocol
/// error: ..." for a conflicting decision, "Send failed: ..." for a waiter
/// that went away).
std::string approval_server_failure(std::string const& failure);

/// Delivers the decision: first to a Claude Code hook waiting in the approval
/// server, else to the first live Codex or ACP handle that owns the request
/// (orchestration-owned sessions are skipped). Refused for a request an
/// orchestration-owned session raised. Errors: "Renderer approval decisions
/// are disabled for orchestration-managed sessions", "Failed to deliver
/// approval {} to Claude: {}", "Failed to deliver approval {} to {} session
/// {}: {}", or the ownership check's failure.
std::expected<ApprovalDelivery, std::string> resolve_tool_approval_inner(AppState& state, std::string const& request_id,
                                                                         bool approved,
                                                                         std::optional<std::string> const& reason);

/// Adds the session to (enabled) or removes it from the response-only set,
/// whose every tool call the approval server denies. Enabling needs a live
/// running session ("Session not found: {}", "Session is not running: {}").
std::expected<void, std::string> set_session_response_only_inner(AppState& state, std::string const& session_id,
                                                                 bool enabled);

}  // namespace ravel::session
