// The worktree step of a supervised clean-up: re-proves the integration,
// sweeps the checkout, quarantines debris, prunes a stale registration and
// proves that the checkout is gone from disk and from git's registry.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "session/close_session.h"

namespace ravel::session {

/// What the worktree step did, with a note about quarantined debris.
struct CleanupWorktreeOutcome {
    CloseSessionWorktreeSweep sweep = CloseSessionWorktreeSweep::Removed;
    std::optional<std::string> note;
};

/// Removes the integrated session's checkout, or keeps it and says why
/// (never reports a removal it has not proven). The caller holds the worktree
/// lifecycle lock. Runs git; blocking.
std::expected<CleanupWorktreeOutcome, std::string> reconcile_cleanup_worktree(std::filesystem::path const& project,
                                                                              std::filesystem::path const& worktree,
                                                                              std::string const& branch,
                                                                              std::string const& source_tip,
                                                                              std::string const& base_branch);

/// Whether git registers the checkout, after proving that the registration
/// (if any) is a linked checkout of the expected branch and that the branch
/// is checked out nowhere else.
std::expected<bool, std::string> inspect_cleanup_registry(std::filesystem::path const& project,
                                                          std::filesystem::path const& worktree,
                                                          std::string const& branch);

}  // namespace ravel::session
