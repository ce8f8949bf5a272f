// Where a new session's agent works: the disk admissions of a start, and the
// workspace step (an isolated checkout created or re-attached under the
// worktree lifecycle guard, or the shared project folder), with the base tree
// and the agent's directory inside the checkout.
//
// An isolated checkout is created or re-attached on a "zq/" branch
// (workspace_naming.h). The base tree is the one HEAD names there, none only
// where git says so (no commit yet, or a shared folder in no repository): a
// shared start whose read gave no answer fails naming the run, while a
// checkout's, which a failed start could not take away again, is logged and
// the session starts without a base.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "session/create_session_request.h"
#include "session/start_admission.h"
#include "session/start_rollback.h"
#include "worktree/worktree_roots.h"

namespace ravel {
class AppState;
}

namespace ravel::session {

/// The first disk admission of a start: the isolation it assumes (a fresh
/// automatic worktree that the project cannot hold is admitted as shared)
/// and the free-space check; the effective isolation or the refusal.
std::expected<std::string, std::string> initial_disk_admission(CreateSessionRequest const& request,
                                                               std::optional<std::string> const& recovery_source_id);

/// The last disk admission, right before the agent is spawned.
std::expected<void, std::string> final_disk_admission(std::string const& project_path, std::string const& isolation,
                                                      std::optional<std::string> const& reattached_path,
                                                      std::optional<std::string> const& reattached_branch);

/// What the workspace step needs besides the request.
struct WorkspaceInputs {
    std::string session_id;
    std::string session_name;
    std::optional<std::string> recovery_source_id;
    std::optional<std::string> recovery_base_tree;
    WorkspaceReview review;
};

/// The place a session works in.
struct PreparedWorkspace {
    std::string isolation;  ///< "worktree" or "shared" (after a fallback)
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    std::optional<std::string> base_tree_sha;
    std::optional<std::string> workspace_path;  ///< the opened project inside the checkout
    std::optional<MintedBranchReceipt> minted_branch;
    bool reattached = false;
    bool recreated = false;  ///< re-attaching failed and a fresh checkout replaced it
};

/// The workspace step. guard is the start's worktree lifecycle guard: it is
/// carried into the checkout work and back, released after a fallback to the
/// shared folder, and consumed by the clean-up after a failed workspace path.
std::expected<PreparedWorkspace, std::string> prepare_session_workspace(
    AppState& state, CreateSessionRequest const& request, WorkspaceInputs const& inputs,
    std::optional<worktree::WorktreeLifecycleGuard>& guard);

/// A git operation's error as the user reads it: the machine-readable
/// "lowDiskSpace:" and "worktreeAddRollbackIncomplete:" texts as they stand,
/// else the message with git's trimmed output after an em dash.
std::string detail(git::GitOpError const& error);

}  // namespace ravel::session
