// The record a removal keeps while its checkout may stand in
// ".cleanup-staging", and the settling of a record that outlived its writer
// (the application was killed half-way): a staged checkout is proven again
// and removed with its registration, or put back at its own path; a deletion
// that had begun is finished; a registration left behind is pruned. Nothing
// in ".cleanup-staging" that the record does not name is touched.
//
// The record is made before git moves the checkout into ".cleanup-staging",
// and a proven checkout is renamed to "{target}.removing" before it is
// deleted. A record a crash leaves is settled at start-up, or by the next
// reclaim_worktrees of the project. This is the one rule of the user's hand
// (git/users_hand.h) for a checkout: one holding the user's changes that are
// not committed, or whose branch holds commits merged nowhere, is the user's
// and goes back to its path whole; what was made or changed in it while it
// was deleted is kept at its path. Each settlement logs one line of what it
// did (finished, taken back, or left, and what of the user's it kept).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "git/write_intent.h"
#include "json/record.h"
#include "worktree/removal_transaction.h"

namespace ravel::worktree {

/// The kind of the record of a checkout's removal.
inline constexpr std::string_view kWorktreeRemovalWriteKind = "worktreeRemoval";

/// What the record of a removal holds, written before git moves the checkout.
struct StagedRemovalRecord {
    std::string checkout;  ///< the path the caller named
    std::string target;    ///< its quarantine target
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t staging_device = 0;
    std::uint64_t staging_inode = 0;
    std::optional<std::string> branch;  ///< the registration before the move
    std::optional<std::string> head_sha;
    bool integration_required = false;
    std::optional<std::string> expected_branch;
    CleanupAuthority authority = CleanupAuthority::Automatic;
    /// From when on what changes in the checkout is kept (ns since the epoch).
    std::optional<std::int64_t> changed_since_ns;
};

/// The record of a removal about to move quarantined.checkout.
StagedRemovalRecord staged_removal_record(QuarantinedCheckout const& quarantined,
                                          std::optional<IntegrationRequirement> const& requirement,
                                          CleanupAuthority authority);

/// Settles one record whose writer is gone. The caller holds the worktree
/// lifecycle lock and the repository write mutex.
std::expected<git::RecoveryOutcome, std::string> settle_interrupted_worktree_removal(git::PendingIntent const& intent);

/// The start-up recovery of one record: takes the worktree lifecycle file lock
/// (the record is left for later while another process holds it) and the
/// repository write mutex first.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_worktree_removal(git::PendingIntent const& intent);

/// Settles the records of repo whose writer is gone, before checkouts of repo
/// are listed for removal again; takes both locks itself. Failures are logged.
void settle_interrupted_worktree_removals(std::filesystem::path const& repo);

}  // namespace ravel::worktree

namespace ravel::json {
template <>
struct EnumSpec<worktree::CleanupAuthority> {
    static constexpr std::string_view name = "CleanupAuthority";
    static constexpr std::string_view names[] = {"automatic", "userConfirmed"};
};
template <>
struct RecordSpec<worktree::StagedRemovalRecord> {
    using R = worktree::StagedRemovalRecord;
    static constexpr std::string_view name = "StagedRemovalRecord";
    static constexpr FieldSpec fields[] = {
        required<&R::checkout>("checkout"),
        required<&R::target>("target"),
        required<&R::device>("device"),
        required<&R::inode>("inode"),
        required<&R::staging_device>("stagingDevice"),
        required<&R::staging_inode>("stagingInode"),
        optional<&R::branch>("branch"),
        optional<&R::head_sha>("headSha"),
        required<&R::integration_required>("integrationRequired"),
        optional<&R::expected_branch>("expectedBranch"),
        required<&R::authority>("authority"),
        optional<&R::changed_since_ns>("changedSinceNs"),
    };
};
}  // namespace ravel::json
