// Creating an isolated linked checkout of a project's repository on a new
// branch, fail-closed, with the reviewed-source precondition of session start.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "worktree/worktree_registry.h"

namespace ravel::worktree {

/// The values of the project the user reviewed.
struct SourcePrecondition {
    std::optional<std::string> expected_head;
    std::optional<std::string> expected_snapshot;
    std::optional<std::string> expected_source_state;
};

/// The caller's admission check (in practice the free-space check).
using AdmissionCheck = std::function<std::expected<void, std::string>()>;

/// The plain form. The caller holds the worktree lifecycle guard.
std::expected<WorktreeInfo, git::GitOpError> create_worktree(std::filesystem::path const& project,
                                                             std::string const& branch,
                                                             std::optional<std::string> const& base);

/// The session-start form: the source precondition and the admission check.
std::expected<WorktreeInfo, git::GitOpError> create_worktree_checked_with_admission(
    std::filesystem::path const& project, std::string const& branch, std::optional<std::string> const& base,
    bool precondition_required, SourcePrecondition const& precondition, AdmissionCheck const& admission);

}  // namespace ravel::worktree
