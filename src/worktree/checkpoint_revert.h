// Moving the branch of a closed isolated session back to one of its commits
// (a checkpoint) with a hard reset inside the session's own checkout, after
// proving the session, its ownership and the reviewed HEAD.
//
// The hard reset runs with git/reviewed_head_hooks.h, so the branch moves
// only from the reviewed head while HEAD names it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"

namespace ravel {
class AppState;
}

namespace ravel::worktree {

/// The arguments of revert_worktree_checkpoint.
struct CheckpointRevertRequest {
    std::string session_id;
    std::string project_path;
    std::string worktree_path;
    std::string branch;
    std::string sha;
    std::string expected_head;
};

/// The command body: ownership checks under the worktree lifecycle lock, then
/// the reset. Blocking (takes the locks and runs git): call it from a pool task.
std::expected<git::GitOpResult, git::GitOpError> revert_worktree_checkpoint_for_state(
    AppState& state, CheckpointRevertRequest const& request);

/// The git part; the caller holds the lifecycle lock. Takes the project's
/// repository write mutex.
std::expected<git::GitOpResult, git::GitOpError> revert_worktree_checkpoint_inner(
    std::filesystem::path const& project, std::filesystem::path const& checkout, std::string const& branch,
    std::string const& sha, std::string const& expected_head);

}  // namespace ravel::worktree
