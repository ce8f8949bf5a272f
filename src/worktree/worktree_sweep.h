// The redundancy preflights (an outcome, nothing changed) and the sweep
// entry points (the same checks, then the removal transaction), each with its
// own lock duties. All block; run them on the pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "worktree/cleanup_rules.h"
#include "worktree/removal_transaction.h"

namespace ravel::worktree {

/// Takes the lifecycle file lock and the repository write mutex itself.
WorktreeSweepOutcome sweep_worktree(std::filesystem::path const& repo, std::filesystem::path const& checkout);
/// The caller holds the lifecycle lock; takes the repository write mutex.
WorktreeSweepOutcome sweep_worktree_with_lifecycle_held(std::filesystem::path const& repo,
                                                        std::filesystem::path const& checkout);
/// The caller holds both locks.
WorktreeSweepOutcome sweep_worktree_unlocked(std::filesystem::path const& repo, std::filesystem::path const& checkout);
/// The caller holds the lifecycle lock; removes only a redundant checkout
/// (integrated, also its branch when named) under the authority (the
/// automatic one keeps every checkout).
WorktreeSweepOutcome sweep_worktree_if_redundant_with_lifecycle_held(
    std::filesystem::path const& repo, std::filesystem::path const& checkout, std::optional<std::string> const& branch,
    CleanupAuthority authority = CleanupAuthority::Automatic);
/// The removal the user confirmed; takes both locks itself. Answers what it
/// kept of a removed checkout (made in it while it was being removed).
CheckoutRemoval reclaim_worktree_with_user_consent(std::filesystem::path const& repo,
                                                   std::filesystem::path const& checkout,
                                                   std::optional<std::string> const& branch);
/// The preview before a session's checkout is swept (no keep rules).
WorktreeSweepOutcome preflight_worktree_sweep(std::filesystem::path const& repo, std::filesystem::path const& checkout);
/// Removed when nothing keeps the checkout under the authority.
WorktreeSweepOutcome preflight_redundant_worktree_with_authority(std::filesystem::path const& repo,
                                                                 std::filesystem::path const& checkout,
                                                                 std::optional<std::string> const& branch,
                                                                 CleanupAuthority authority);

}  // namespace ravel::worktree
