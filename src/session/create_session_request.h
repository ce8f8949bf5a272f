// The request of create_session: its arguments as decoded, and the values a
// start derives from them before anything else happens (session id, recovery
// source, agent, isolation).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_types.h"
#include "orchestration/managed_session_spawn.h"

namespace ravel::session {

/// The decoded arguments, as sent (nothing trimmed); absent and null are both
/// none.
struct CreateSessionRequest {
    std::string project_path;
    std::optional<std::string> name;
    std::optional<std::string> resume_cli_session_id;
    std::optional<agents::AgentId> agent_id;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    std::optional<std::string> isolation;
    std::optional<std::string> resume_worktree_path;
    std::optional<std::string> resume_branch;
    std::optional<std::string> requested_session_id;
    std::optional<std::string> target_model_override;
    std::optional<std::string> target_effort_override;
    std::optional<bool> must_reuse_exact_worktree;
    std::optional<std::string> superseded_session_id;
    std::optional<std::string> worktree_base_sha;
    std::optional<std::string> new_worktree_from_ref;
    std::optional<std::string> initial_context;
    std::optional<bool> allow_shared_fallback;
    std::optional<std::string> expected_source_head_sha;
    std::optional<std::string> expected_source_snapshot_sha;
    std::optional<std::string> expected_source_state_sha;
    std::optional<std::string> team_run_id;
    std::optional<std::uint32_t> team_slot;
    std::optional<OrchestrationAgentSessionOwner> orchestration_owner;
    std::optional<std::string> orchestration_purpose;

    agents::AgentId agent() const { return agent_id.value_or(agents::AgentId::ClaudeCode); }
    /// The isolation argument, "shared" when absent (untrimmed).
    std::string isolation_or_shared() const { return isolation.value_or("shared"); }
    bool must_reuse() const { return must_reuse_exact_worktree.value_or(false); }
    bool shared_fallback_allowed() const { return allow_shared_fallback.value_or(false); }
};

/// What a start derives from its request first.
struct SessionStartIdentity {
    std::string session_id;                         ///< canonical lower-case hyphenated UUID
    std::optional<std::string> recovery_source_id;  ///< supersededSessionId trimmed, when not empty
};

/// The refusal of a resumeCliSessionId an agent CLI cannot be given safely.
inline constexpr std::string_view kInvalidResumeCliSessionId =
    "resumeCliSessionId is not a valid CLI session id.";

/// True when some character is white space (Unicode, as trim sees it) or a
/// control character (U+0000-U+001F, U+007F-U+009F).
bool contains_space_or_control(std::string_view text);

/// True for a CLI conversation id an agent CLI can be given safely: not
/// blank, not starting with "-", no white space and no control character.
bool is_valid_cli_session_id(std::string_view id);

/// The session id (a new version-4 UUID when none was requested, else the
/// canonical form of the one requested) and the recovery source. Errors:
/// "requestedSessionId must be a valid UUID", kInvalidResumeCliSessionId.
std::expected<SessionStartIdentity, std::string> derive_session_start_identity(CreateSessionRequest const& request);

}  // namespace ravel::session
