// The workspace decisions of a session start that change nothing: the branch
// of a fresh isolated checkout, the exact base commit asked for, whether the
// start must re-attach one exact checkout (and the proof that it did), the
// isolation the first disk admission assumes; and the scratch directory of a
// response-only session.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_types.h"
#include "core/temp_directory.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_registry.h"

namespace ravel::session {

/// "zq/{first 8 of id}-{slug of name}", or "zq/{first 8}-session" when the
/// slug is empty. Never fails.
std::string worktree_branch_name(std::string_view session_id, std::string_view name);

/// The request fields that decide whether a start is fresh.
struct ExactBaseInputs {
    std::optional<std::string> worktree_base_sha;
    std::optional<std::string> resume_cli_session_id;
    std::optional<std::string> resume_worktree_path;
    std::optional<std::string> resume_branch;
    bool must_reuse_exact_worktree = false;
    std::optional<std::string> recovery_source_id;
};

/// The full commit name (lower case) of worktreeBaseSha, none without one, or
/// the refusal ("An exact worktree base requires worktree isolation.", "An
/// exact worktree base is available only for a fresh isolated session.",
/// "worktreeBaseSha must be a full commit SHA.", "worktreeBaseSha is not a
/// commit in this repository."). Runs one git (blocking).
std::expected<std::optional<std::string>, std::string> exact_worktree_base_sha(
    std::filesystem::path const& project, std::string_view isolation, ExactBaseInputs const& inputs);

/// Whether the start must re-attach exactly resume_path on resume_branch.
std::expected<bool, std::string> exact_worktree_reuse_requirement(bool must_reuse, std::string_view isolation,
                                                                  std::optional<std::string> const& resume_path,
                                                                  std::optional<std::string> const& resume_branch);

/// The proof that the re-attached checkout is the requested one (canonical
/// paths, exact branch).
std::expected<void, std::string> validate_exact_worktree_reuse(std::string const& requested_path,
                                                               std::string const& requested_branch,
                                                               worktree::WorktreeInfo const& reattached);

/// "worktree" or "shared" for the first disk admission; readiness is the
/// probe of the project when the caller ran it.
std::expected<std::string, std::string> effective_initial_disk_isolation(
    std::string_view isolation, bool fallback_allowed, std::optional<worktree::WorktreeReadiness> const& readiness);

/// Writes the "opencode.json" that denies every permission into the new
/// response-only folder at dir: the folder reached from its parent as the
/// application's own (never through a link, made 0700), the file made there
/// exclusively, 0600; anything standing at either name is left and refused.
std::expected<void, std::string> write_response_only_opencode_config(std::filesystem::path const& dir);

/// A new "ravelthorn-response-only-XXXXXX" directory in the system temporary
/// directory; for OpenCode with an "opencode.json" that denies every
/// permission (write_response_only_opencode_config).
std::expected<TempDirectory, std::string> create_response_only_session_dir(agents::AgentId agent);

}  // namespace ravel::session
