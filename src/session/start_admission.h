// The checks with which a session start refuses a request before it creates
// anything: orchestration owner and purpose, the supervised-integration
// guard, Team worker admission, model and effort, a managed session's frozen
// runtime, the base-commit and source-review rules, and what is read from a
// recovery source. None of them writes anything.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "orchestration/managed_session_spawn.h"
#include "session/create_session_request.h"
#include "worktree/worktree_creation.h"

namespace ravel {
class AppState;
class Database;
}  // namespace ravel

namespace ravel::session {

/// The purpose of a managed start: absent means "agent_turn"; only
/// "agent_turn" and "workspace_materialization" are accepted, anything else
/// fails with "Unknown orchestration session purpose: {}".
std::expected<OrchestrationManagedSessionPurpose, std::string> orchestration_releasable_session_purpose(
    std::optional<std::string> const& purpose);

/// The owner and purpose rules, the orchestration boundary (every start) and
/// the supervised-integration guard of the project; the purpose kind of a
/// managed start, none for an ordinary one.
std::expected<std::optional<OrchestrationManagedSessionPurpose>, std::string> admit_orchestration(
    AppState& state, std::string const& session_id, CreateSessionRequest const& request);

/// The recovery source's stored base tree; none without a source, a row or a
/// tree (a storage failure is logged and gives none).
std::optional<std::string> read_recovery_base_tree(Database& db, std::optional<std::string> const& recovery_source_id);

/// The Team run a worker joins (the slot is only checked).
struct TeamWorkerBinding {
    std::string run_id;
    std::uint32_t slot = 0;
};

/// The Team worker rules; none when the request names no Team run or slot.
std::expected<std::optional<TeamWorkerBinding>, std::string> admit_team_worker(Database& db,
                                                                               CreateSessionRequest const& request);

/// The model and effort a start uses.
struct EffectiveRuntime {
    std::optional<std::string> model;
    std::optional<std::string> effort;
};

/// targetModelOverride (else model) checked; for OpenCode the settings'
/// selected model stands in for none; the effort over the agent kind's
/// configured default, then targetEffortOverride over that.
std::expected<EffectiveRuntime, std::string> resolve_effective_runtime(AppState& state,
                                                                       CreateSessionRequest const& request);

/// The frozen runtime of a managed start, loaded for its owner and purpose
/// and compared with the request.
std::expected<void, std::string> check_frozen_runtime(AppState& state, CreateSessionRequest const& request,
                                                      OrchestrationManagedSessionPurpose purpose,
                                                      EffectiveRuntime const& runtime);

/// What validate_frozen_agent_spawn compares for this request.
FrozenSpawnRequest frozen_spawn_request(CreateSessionRequest const& request, EffectiveRuntime const& runtime);

/// The workspace decisions read from the request and the recovery source.
struct WorkspaceReview {
    std::optional<std::string> exact_base_sha;
    bool exact_reuse = false;
    /// The reviewed source (all three SHAs, trimmed) when a review binds the start.
    std::optional<worktree::SourcePrecondition> source_review;
    bool pinned = false;
    bool auto_continue = false;
};

/// The exact base commit, its conflict with newWorktreeFromRef, the reuse
/// requirement, the source-review triple and the recovery source's pinned and
/// auto-continue flags.
std::expected<WorkspaceReview, std::string> review_workspace_request(
    Database& db, CreateSessionRequest const& request, std::optional<std::string> const& recovery_source_id);

/// An absent override keeps the fallback; a present one is lower-cased and
/// must be non-empty ASCII letters, else "targetEffortOverride must be a
/// non-empty alphabetic effort label.".
std::expected<std::optional<std::string>, std::string> resolve_target_effort_override(
    std::optional<std::string> const& override_label, std::optional<std::string> fallback);

/// An absent value is accepted; a present one unchanged when it has 1 to 256
/// bytes and no white space or control character, else "targetModelOverride
/// must be a non-empty model ID without whitespace.".
std::expected<std::optional<std::string>, std::string> normalize_target_model_override(
    std::optional<std::string> const& value);

}  // namespace ravel::session
