// The removal transaction of sweeps and reclaims: git moves the registered
// checkout into a private quarantine inside its managed root, everything is
// proven again on the moved copy, and only then is it deleted; any failed
// proof moves it back. Directory identities (device and inode) guard every
// step against a directory swapped in by another process.
//
// What the proof on the moved copy covers is what stood before the removal
// began: the moment is the first tick of the clock that stamps change times
// after the call began, and is recorded; on a file system that keeps coarse
// times (whole seconds, FAT's two) the removal first waits, two seconds at
// most, until the time step of the checkout's newest entry has passed
// (removal_keep_rule.h). What the deletion keeps goes back to the checkout's
// own path (beside the quarantine target as "{target}.kept" when that path
// was taken again; where the file system has no rename that refuses to
// replace, the name is first claimed with an empty folder that a plain rename
// may replace) without git's link file, so no folder points at the pruned
// registration; reclaim_worktrees names it in the item's reason, the other
// removals in the log. The record that lets a crash be settled:
// removal_recovery.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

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

/// 0 when something stands at path (links not followed), else the errno.
int inspect_no_follow(std::filesystem::path const& path);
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
/// A checkout that git registered at its quarantine target, as the
/// transaction knew it before the move.
struct QuarantinedCheckout {
    std::filesystem::path checkout;      ///< the path the caller named
    std::filesystem::path target;        ///< where it stands now
    DirectoryIdentity identity;          ///< the checkout's, taken before the move
    DirectoryIdentity staging_identity;  ///< that of ".cleanup-staging"
    WorktreeInfo before;                 ///< its registration before the move
    /// The moment (file-system clock, ns since the epoch) from which on an
    /// entry changed or made in the checkout is not covered by its proof.
    std::int64_t changed_since_ns = 0;
};

/// What a removal kept of a checkout: the entries changed or made in it after
/// its proof began that are not what the proof found, put back at the
/// checkout's own path (or beside its quarantine target when that path was
/// taken again).
struct KeptChanges {
    std::filesystem::path folder;
    std::vector<std::string> entries;  ///< paths below folder, the first kMaxNamedKeptEntries
    std::size_t count = 0;             ///< every entry kept
};
inline constexpr std::size_t kMaxNamedKeptEntries = 20;

/// What a removal came to.
struct CheckoutRemoval {
    WorktreeSweepOutcome outcome = WorktreeSweepOutcome::KeptDebris;
    std::optional<KeptChanges> kept;  ///< Removed: what was made in it meanwhile and kept

    bool operator==(WorktreeSweepOutcome other) const { return outcome == other; }
};

/// The transaction. The caller holds the worktree lifecycle lock and the
/// repository write mutex. Never answers Skipped. A record of the removal
/// (removal_recovery.h) is kept from before the move to the end, so that a
/// checkout a crash leaves staged is settled at the next start.
CheckoutRemoval remove_registered_worktree_atomically(std::filesystem::path const& repo,
                                                      std::filesystem::path const& checkout,
                                                      std::optional<IntegrationRequirement> const& requirement,
                                                      CleanupAuthority authority);

/// The transaction from the move on: the quarantined checkout is proven
/// again, set aside under removal_path_for(target) and deleted with its
/// registration, or moved back to its own path. The caller holds both locks.
CheckoutRemoval settle_quarantined_checkout(std::filesystem::path const& repo, QuarantinedCheckout const& quarantined,
                                            std::optional<IntegrationRequirement> const& requirement,
                                            CleanupAuthority authority);

/// Whether a deletion begins on a tree nobody has deleted from, or finishes
/// one that a killed removal had begun (and whose folders' times it moved).
enum class DeletionStart { Fresh, Resumed };

/// Deletes the tree set aside for deletion at doomed, keeping what changed
/// in it since the quarantined checkout's proof began and is not what the
/// proof found (removal_keep_rule.h), and puts what it kept back at the
/// checkout's own path (or beside the quarantine target).
std::expected<std::optional<KeptChanges>, std::string> finish_checkout_deletion(std::filesystem::path const& repo,
                                                                               QuarantinedCheckout const& quarantined,
                                                                               std::filesystem::path const& doomed,
                                                                               DeletionStart start);

/// The name a proven checkout is renamed to right before its deletion (beside
/// its quarantine target), so that a tree found there is known to be one
/// whose deletion had begun.
std::filesystem::path removal_path_for(std::filesystem::path const& target);

/// Deletes the directory tree at path without ever following a symbolic
/// link; the root must still have the expected identity.
std::expected<void, std::string> remove_directory_tree(std::filesystem::path const& path,
                                                       DirectoryIdentity const& expected);

}  // namespace ravel::worktree
