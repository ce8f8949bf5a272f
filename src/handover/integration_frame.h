// The frame of the integration commands: the worktree lifecycle lock, then the
// caller's integration capability checked against the live receipt and its
// exact boundary (or, without one, the unsupervised-write guard), then the
// git work on a pool task that releases the lock when it returns.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "handover/guarded_merge.h"
#include "worktree/integration_capability.h"

namespace ravel {
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::handover {

/// The guarded base merge as the front end calls it. Blocking.
std::expected<MergeHandoverResult, git::GitOpError> merge_handover_guarded(
    AppState& state, TaskPool& pool, std::optional<worktree::MergeIntegrationMutationCapability> const& capability,
    std::string const& project_path, std::string const& source_branch, std::string const& source_tip,
    std::string const& expected_base_branch, std::string const& expected_base_head);

}  // namespace ravel::handover
