#include "session/tool_approval.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "agents/agent_error.h"
#include "app_state/app_state.h"
#include "approval/approval_server_state.h"
#include "core/app_error.h"
#include "core/text.h"
#include "session/lock_ranks.h"
#include "session/orchestration_guard.h"

namespace ravel::session {

namespace {

// The session that raised a pending approval, if the approval server knows it.
std::optional<std::string> approval_owner(ApprovalServerState& approvals, std::string const& request_id) {
    auto owners = approvals.pending_sessions.lock();
    auto it = owners->find(request_id);
    if (it == owners->end()) return std::nullopt;
    return it->second;
}

// The live Codex and ACP handles, one at a time, under the live
// handles' lock; the first that owns the request takes the decision.
std::expected<ApprovalDelivery, std::string> deliver_to_live_handles(AppState& state, std::string const& request_id,
                                                                     bool approved) {
    auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
    for (auto& [session_id, handle] : *handles) {
        if (!handle) continue;
        auto managed = is_orchestration_managed_session(state, session_id);
        if (!managed) return std::unexpected(std::move(managed.error()));
        if (*managed) continue;
        // Claude Code approvals pass only through the approval server.
        if (handle->agent_id() == agents::AgentId::ClaudeCode) continue;
        auto taken = handle->respond_to_approval(request_id, approved, std::nullopt);
        std::string_view const kind = agents::agent_id_debug_name(handle->agent_id());
        if (!taken)
            return std::unexpected(fmt::format("Failed to deliver approval {} to {} session {}: {}", request_id, kind,
                                               session_id, taken.error().message()));
        if (*taken) {
            spdlog::info("[resolve_tool_approval] resolved on {} session {}", kind, session_id);
            return ApprovalDelivery::Delivered;
        }
    }
    return ApprovalDelivery::Unknown;
}

}  // namespace

std::string_view approval_delivery_text(ApprovalDelivery delivery) {
    return delivery == ApprovalDelivery::Delivered ? "delivered" : "unknown";
}

std::string approval_server_failure(std::string const& failure) {
    if (starts_with(failure, "Claude approval waiter closed"))
        return agents::AgentError::send_failed(failure).message();
    return agents::AgentError::protocol(failure).message();
}

std::expected<ApprovalDelivery, std::string> resolve_tool_approval_inner(AppState& state, std::string const& request_id,
                                                                         bool approved,
                                                                         std::optional<std::string> const& reason) {
    spdlog::info("[resolve_tool_approval] request_id={}, approved={}, reason={}", request_id, approved,
                 optional_debug_form(reason));
    ApprovalServerState& approvals = *state.approval_state;

    // A request of an orchestration-owned session is answered only by its run.
    if (auto owner = approval_owner(approvals, request_id)) {
        auto managed = is_orchestration_managed_session(state, *owner);
        if (!managed) return std::unexpected(std::move(managed.error()));
        if (*managed)
            return std::unexpected(std::string("Renderer approval decisions are disabled for orchestration-managed sessions"));
    }

    // A Claude Code hook waiting in the approval server.
    std::expected<ResolveOutcome, std::string> resolved;
    {
        LockRankScope rank(LockRank::ApprovalDecision);
        resolved = approvals.resolve(request_id, approved, reason);
    }
    if (!resolved)
        return std::unexpected(fmt::format("Failed to deliver approval {} to Claude: {}", request_id,
                                           approval_server_failure(resolved.error())));
    if (*resolved == ResolveOutcome::Delivered) return ApprovalDelivery::Delivered;

    // The other agent runtimes.
    auto delivered = deliver_to_live_handles(state, request_id, approved);
    if (delivered && *delivered == ApprovalDelivery::Unknown)
        spdlog::warn(
            "[resolve_tool_approval] no pending approval owns request_id {} \u2014 reporting Unknown so the renderer "
            "can retire its card",
            request_id);
    return delivered;
}

std::expected<void, std::string> set_session_response_only_inner(AppState& state, std::string const& session_id,
                                                                 bool enabled) {
    if (auto allowed = reject_orchestration_owned_session(state, session_id, "reconfigured"); !allowed) return allowed;
    if (enabled) {
        auto handles = lock_ranked(state.process_handles, LockRank::LiveHandles);
        auto it = handles->find(session_id);
        if (it == handles->end() || !it->second)
            return std::unexpected(AppError::session_not_found(session_id).message());
        if (!it->second->is_running()) return std::unexpected(fmt::format("Session is not running: {}", session_id));
    }
    state.approval_state->set_response_only(session_id, enabled);
    return {};
}

}  // namespace ravel::session
