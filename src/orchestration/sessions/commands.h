// The IPC commands with which the front end steers orchestration-managed
// agent sessions: configure, interrupt, the one managed prompt, close, the
// cancel of a run's sessions and the release of a managed checkout. Each
// decodes its arguments, calls the routine below and answers one text on
// failure.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "agents/agent_types.h"
#include "orchestration/managed_session_spawn.h"
#include "orchestration/records.h"
#include "session/finalize_checkout.h"

namespace ravel {
class CommandRegistry;
class PrivateReviewContextSource;
class TaskPool;
}  // namespace ravel

namespace ravel::orchestration_sessions {

std::expected<void, std::string> orchestration_configure_agent_session_inner(
    AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner,
    agents::SessionMode mode, std::optional<agents::CodexSessionPolicy> const& codex_policy);
std::expected<void, std::string> orchestration_interrupt_agent_session_inner(AppState& state,
                                                                            std::string const& session_id,
                                                                            OrchestrationAgentSessionOwner const& owner);
std::expected<void, std::string> orchestration_send_agent_session_message_inner(
    TaskPool& pool, AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner,
    std::string prompt);
std::expected<void, std::string> orchestration_close_agent_session_inner(TaskPool& pool, AppState& state,
                                                                        PrivateReviewContextSource* reviews,
                                                                        std::string const& session_id,
                                                                        OrchestrationAgentSessionOwner const& owner);
/// Whether the owner's close of the session is already durable.
std::expected<bool, std::string> orchestration_owned_close_already_persisted(AppState& state,
                                                                            std::string const& session_id,
                                                                            OrchestrationAgentSessionOwner const& owner);
std::expected<session::FinalizeSessionWorktreeResult, std::string> orchestration_finalize_managed_worktree_inner(
    TaskPool& pool, AppState& state, std::string const& session_id, OrchestrationAgentSessionOwner const& owner,
    std::string const& expected_branch, std::string const& expected_source_sha, std::string const& target_branch,
    std::string const& expected_target_sha);

/// The session whose worktree is bound to its owner's step attempt.
struct BindAdmittedStepWorkspaceInput {
    std::string session_id;
    OrchestrationAgentSessionOwner owner;
};

/// Records the live agent-turn session's worktree and branch on its owner's
/// admitted, running attempt; the attempt as stored afterwards.
std::expected<orchestration::OrchestrationStepAttempt, std::string> orchestration_bind_admitted_step_workspace(
    AppState& state, BindAdmittedStepWorkspaceInput const& input);

void register_orchestration_session_commands(CommandRegistry& registry);

}  // namespace ravel::orchestration_sessions
