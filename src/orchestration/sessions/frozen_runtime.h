// The frozen agent runtime of a managed session's owner: what the run's
// frozen plan node and its attempt fixed for the agent that may act for it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_fwd.h"
#include "orchestration/managed_session_spawn.h"

namespace ravel::orchestration_sessions {

/// The frozen node's runtime as a spawn and the managed commands compare it.
class FrozenManagedRuntime final : public FrozenAgentSessionRuntime {
public:
    std::string node_id;
    std::string project_root;
    std::string isolation;         ///< "shared" or "worktree"
    std::string workspace_access;  ///< "read_only" or "write"
    std::optional<std::string> worktree;            ///< the attempt's worktree, when it has one
    std::optional<std::vector<std::string>> write_scope;  ///< normalised entries; none: no restriction
    std::optional<std::string> permission_profile;  ///< "guarded", "supervised" or "autonomous"
    std::optional<std::string> model;   ///< trimmed; none for a command gate
    std::optional<std::string> effort;  ///< trimmed; none inherits the agent's default
    std::optional<agents::AgentId> agent;  ///< none for a command gate
    std::optional<std::string> prompt;     ///< the frozen prompt, for an agent turn only
    OrchestrationManagedSessionPurpose purpose = OrchestrationManagedSessionPurpose::AgentTurn;

    std::expected<void, std::string> validate_spawn(FrozenSpawnRequest const& request) const override;
};

/// One write-scope entry in normal form ("a/b"), or none when it is blank,
/// holds a NUL, a glob character, a leading or trailing separator, a drive
/// prefix or a ".." part.
std::optional<std::string> normalize_managed_write_scope_path(std::string_view entry);

/// The node's writeScope in normal form: none for a broad worktree writer
/// or a node that writes nothing. Errors: "Frozen orchestration node {} has
/// invalid writeScope", "Frozen orchestration writer {} has no explicit
/// writeScope", "... cannot have broad authority outside a worktree", "...
/// has an empty writeScope", "Frozen read-only orchestration node {} cannot
/// declare writeScope".
std::expected<std::optional<std::vector<std::string>>, std::string> parse_managed_write_scope(
    Json const& workspace, std::string const& access, std::string const& isolation, std::string const& node);

/// Whether a command gate guards the writer's work before any merge, review
/// or approval on some path of the authored edges; false for a malformed plan.
bool has_authored_premerge_command_gate(Json const& plan, std::string_view writer);

/// The runtime of the owner's frozen node for the purpose.
std::expected<std::shared_ptr<FrozenManagedRuntime const>, std::string> load_frozen_managed_runtime(
    AppState& state, OrchestrationAgentSessionOwner const& owner, OrchestrationManagedSessionPurpose purpose);

}  // namespace ravel::orchestration_sessions
