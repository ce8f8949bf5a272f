// The removal transaction of sweeps and reclaims: git moves the registered
// checkout into a private quarantine inside its managed root, everything is
// proven again on the moved copy, and only then is it deleted; any failed
// proof moves it back. Directory identities (device and inode) guard every
// step against a directory swapped in by another process.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "worktree/cleanup_rules.h"
#include "worktree/worktree_registry.h"

namespace ravel::worktree {

/// The (device, inode) pair of a directory, read from an open descriptor.
struct DirectoryIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(DirectoryIdentity const&) const = default;
};

/// Where a checkout is moved before its deletion.
struct CleanupTrashTarget {
    std::filesystem::path target;       ///< a free "cleanup-{uuid}" entry in the staging directory
    DirectoryIdentity staging_identity;  ///< the identity of ".cleanup-staging"
};

/// The checkout's HEAD (and, when named, the branch tip) must be integrated.
struct IntegrationRequirement {
    std::optional<std::string> expected_branch;
};

/// Refuses symbolic links and anything that is not a directory.
std::expected<DirectoryIdentity, std::string> cleanup_directory_identity(std::filesystem::path const& path);
/// Chooses the deepest managed root holding the checkout, creates its
/// ".cleanup-staging" and a free target name in it.
std::expected<CleanupTrashTarget, std::string> cleanup_trash_target(std::filesystem::path const& checkout);
/// Proves the quarantined checkout again; its effective dependency path, or
/// the outcome that refuses the removal.
std::expected<std::filesystem::path, WorktreeSweepOutcome> registered_cleanup_revalidation(
    std::filesystem::path const& repo, std::filesystem::path const& target, WorktreeInfo const& before,
    std::optional<IntegrationRequirement> const& requirement, CleanupAuthority authority);
/// Moves a quarantined checkout back to its former path, guarded by identity.
std::expected<void, std::string> rollback_cleanup_quarantine(std::filesystem::path const& repo,
                                                             std::filesystem::path const& quarantined,
                                                             std::filesystem::path const& former,
                                                             DirectoryIdentity const& expected);
/// The transaction. The caller holds the worktree lifecycle lock and the
/// repository write mutex. Never answers Skipped.
WorktreeSweepOutcome remove_registered_worktree_atomically(std::filesystem::path const& repo,
                                                           std::filesystem::path const& checkout,
                                                           std::optional<IntegrationRequirement> const& requirement,
                                                           CleanupAuthority authority);

/// Deletes the directory tree at path without ever following a symbolic
/// link; the root must still have the expected identity.
std::expected<void, std::string> remove_directory_tree(std::filesystem::path const& path,
                                                       DirectoryIdentity const& expected);

}  // namespace ravel::worktree
