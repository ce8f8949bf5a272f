/*
 * Settles the record of a checkout removal whose process ended before the removal did. It rebuilds
 * the quarantined checkout from the stored record and then lets the disk tell how far the removal
 * came: first whether the repository stands, then the folder renamed for deletion, then the
 * staging place, and last what git's registry names. A folder is deleted or moved only after its
 * device and inode match the record. `Settled` ends the matter, `Later` leaves it for another
 * pass, and an error says that nothing could be decided or finished. Both locks must be held
 * around the settling, so two entry points take them first.
 */
#include "worktree/removal_recovery.h"

#include <cerrno>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/text.h"
#include "git/lifecycle_lock.h"
#include "git/repository_locks.h"
#include "git/users_hand.h"
#include "json/read.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_removal.h"

namespace ravel::worktree {

namespace {

using git::RecoveryOutcome;

std::unexpected<std::string> removal_failure(std::string text) { return std::unexpected(std::move(text)); }

// Nothing of the checkout is left in ".cleanup-staging": at most its
// registration, which goes as the transaction's own end prunes it.
RecoveryOutcome prune_what_is_left(std::filesystem::path const& repo, QuarantinedCheckout const& q) {
    // The expiry of "now" makes git's prune take registrations of any age; otherwise its grace
    // period would keep a fresh one.
    if (auto pruned = prune_managed_registrations(repo, {"--expire", "now"}); !pruned) {
        spdlog::warn("[worktree-sweep] stale Git administration for {} could not be pruned: {}", q.checkout.string(),
                     pruned.error().text);
        // Without git's registry the prune waits for a later pass, its record kept.
        if (pruned.error().unread) return RecoveryOutcome::Later;
    }
    // Also reached after a prune that failed although the registry was read: that failure is only
    // logged, and the record still counts as settled.
    drop_empty_repo_parent(q.checkout);
    return RecoveryOutcome::Settled;
}

// Why a staged checkout went back to its path, for the log.
std::string_view why_kept(WorktreeSweepOutcome outcome) {
    // The caller handles `Removed` before it asks, so the default speaks for the remaining reasons
    // a checkout went back.
    switch (outcome) {
        case WorktreeSweepOutcome::KeptDirty: return "it holds changes of the user's that are not committed";
        case WorktreeSweepOutcome::KeptUnmerged: return "its branch holds commits that are merged nowhere";
        default: return "it could not be proven to be the checkout it staged";
    }
}

// What was made or changed in the checkout while it was being removed, and
// kept, as the user's changes for the log.
git::UsersHand kept_hand(std::optional<KeptChanges> const& kept) {
    // An empty hand means nothing was kept, and `told` relies on that to tell whether the user's
    // work was involved.
    git::UsersHand hand;
    if (!kept) return hand;
    for (auto const& entry : kept->entries)
        hand.changes.changes.push_back({entry, fmt::format("kept in {}", path_text(kept->folder)), std::nullopt,
                                        std::nullopt});
    // The entries may be fewer than the count: with 12 kept and 10 listed, the line adds "2 more
    // kept there". The comparison also keeps the subtraction from going below zero.
    if (kept->count > kept->entries.size())
        hand.acts.push_back(fmt::format("{} more kept there", kept->count - kept->entries.size()));
    return hand;
}

}  // namespace

// Flattens what settling needs into plain fields; `settle_interrupted_worktree_removal` builds the
// same checkout and requirement back from them, so a field added here must be read there too.
StagedRemovalRecord staged_removal_record(QuarantinedCheckout const& q,
                                          std::optional<IntegrationRequirement> const& requirement,
                                          CleanupAuthority authority) {
    StagedRemovalRecord r;
    r.checkout = path_text(q.checkout);
    r.target = path_text(q.target);
    r.device = q.identity.device;
    r.inode = q.identity.inode;
    r.staging_device = q.staging_identity.device;
    r.staging_inode = q.staging_identity.inode;
    r.branch = q.before.branch;
    r.head_sha = q.before.head_sha;
    // Kept apart from the branch because a requirement may name no branch: an absent
    // `expected_branch` alone could not tell that from no requirement at all.
    r.integration_required = requirement.has_value();
    if (requirement) r.expected_branch = requirement->expected_branch;
    r.authority = authority;
    r.changed_since_ns = q.changed_since_ns;
    return r;
}

// The checks run from the latest stage of a removal to the earliest, and each one narrows what the
// next may assume. Only a finished deletion goes on to the steps below it, so that its
// registration is pruned as well.
std::expected<RecoveryOutcome, std::string> settle_interrupted_worktree_removal(git::PendingIntent const& intent) {
    auto record = json::read<StagedRemovalRecord>(intent.details);
    if (!record) return removal_failure(fmt::format("not the record of a checkout's removal: {}", record.error()));
    auto const& repo = intent.repository;
    // The fallback turns milliseconds into nanoseconds: a record made at 1,500 ms gives
    // 1,500,000,000 ns.
    QuarantinedCheckout const q{record->checkout,
                                record->target,
                                {record->device, record->inode},
                                {record->staging_device, record->staging_inode},
                                WorktreeInfo{record->checkout, record->branch, record->head_sha, false, false, true},
                                // A record that names no moment: the moment it was made, before the move.
                                record->changed_since_ns.value_or(intent.created_ms * 1'000'000)};
    // The flag decides, not the branch, so a requirement without a branch comes back as one.
    std::optional<IntegrationRequirement> requirement;
    if (record->integration_required) requirement = IntegrationRequirement{record->expected_branch};

    std::string const write = fmt::format("the removal of the checkout {} of {}", q.checkout.string(), path_text(repo));
    // Words one log line for a settlement. Work kept in `hand` raises the last flag even where the
    // caller passed false.
    auto const told = [&](std::string cut, std::string since, std::string ended, git::UsersHand const& hand,
                          bool users) {
        git::log_recovery("[worktree-sweep]", {write, std::move(cut), std::move(since), std::move(ended),
                                               git::kept_as_the_user_has_them(hand)},
                          users || !hand.empty());
    };
    if (inspect_no_follow(repo) == ENOENT) {
        // Without its repository nothing can be proven; what stands is kept.
        told("was cut short", "its repository is gone since", fmt::format("{} is kept as it stands", q.target.string()),
             {}, true);
        return RecoveryOutcome::Settled;
    }

    // A deletion that had begun: the proofs were passed, so it is finished,
    // and what was made or changed in it meanwhile is kept.
    auto const doomed = removal_path_for(q.target);
    // Set once the deletion is finished and logged, so that the prune further down does not log
    // the same removal again.
    bool resumed = false;
    if (int seen = inspect_no_follow(doomed); seen == 0) {
        // A rename within one file system keeps device and inode, so the recorded identity still
        // fits the checkout under its new name, while another folder standing there is told apart.
        auto identity = cleanup_directory_identity(doomed);
        if (!identity || *identity != q.identity) {
            told("was cut short while it deleted the checkout",
                 fmt::format("{} is not the checkout it set aside", doomed.string()), "that folder is kept as it stands",
                 {}, true);
        } else if (auto deleted = finish_checkout_deletion(repo, q, doomed, DeletionStart::Resumed); !deleted) {
            return removal_failure(fmt::format("could not finish deleting {}: {}", doomed.string(), deleted.error()));
        } else {
            // The checkout's own path may hold another checkout since (the
            // user's prune and a new add there): that one is not what was
            // deleted, and is left as it stands.
            bool const kept_there = *deleted && (*deleted)->folder == q.checkout;
            // Where the deletion put kept entries back at the checkout's path, a folder there is
            // expected; otherwise one that stands there came from elsewhere.
            if (!kept_there && inspect_no_follow(q.checkout) == 0) {
                // The registry is read only to word the log line: the deletion is already done, so
                // a failed read is reported in the text and does not stop the settling.
                auto const now = read_worktree_records(repo);
                std::vector<WorktreeInfo> listed;
                if (now)
                    for (auto const& r : *now) listed.push_back(to_info(r));
                std::string const stands =
                    !now ? fmt::format("a folder stands at {} since (git's registry gave no answer: {}), which is left "
                                       "as it stands",
                                       q.checkout.string(), now.error().message())
                    : registry_contains_worktree_path(listed, q.checkout)
                        ? fmt::format("a checkout git registers stands at {} since, which is left as it stands",
                                      q.checkout.string())
                        : fmt::format("a folder stands at {} since, which is left as it stands", q.checkout.string());
                told("was cut short while it deleted the checkout", stands,
                     fmt::format("it is finished: the checkout it had set aside at {} is deleted", doomed.string()),
                     kept_hand(*deleted), true);
            } else {
                told("was cut short while it deleted the checkout", {},
                     kept_there ? fmt::format("it is finished: the checkout is deleted but for what was made in it "
                                              "meanwhile, which is back at {}",
                                              q.checkout.string())
                                : fmt::format("it is finished: {} is deleted", q.checkout.string()),
                     kept_hand(*deleted), false);
            }
            resumed = true;
        }
    } else if (seen != ENOENT) {
        // With any error but ENOENT it stays unknown whether a deletion had begun, so neither the
        // staged checkout nor the registration is touched.
        return removal_failure(fmt::format("could not inspect {}: {}", doomed.string(), os_error_text(seen)));
    }

    // Zero means something stands there; any other value is the error number. After a finished
    // deletion this is normally ENOENT, which leads to the prune.
    int const at_target = inspect_no_follow(q.target);
    // Deleted, never moved, or moved back already.
    if (at_target == ENOENT) {
        auto const pruned = prune_what_is_left(repo, q);
        if (pruned == RecoveryOutcome::Settled && !resumed)
            told("was cut short", {},
                 "nothing of it is left: the checkout was never moved, was moved back, or is deleted, and a "
                 "registration left behind is pruned",
                 {}, false);
        // When the prune has to wait, `Later` passes through with no settlement logged, as the
        // removal is not yet settled.
        return pruned;
    }
    if (at_target != 0)
        return removal_failure(fmt::format("could not inspect {}: {}", q.target.string(), os_error_text(at_target)));
    // The name alone proves nothing: the identity must match before the steps below may delete or
    // move this folder.
    auto identity = cleanup_directory_identity(q.target);
    if (!identity || *identity != q.identity) {
        told("was cut short once it staged the checkout",
             fmt::format("{} is not the checkout it staged", q.target.string()), "that folder is kept as it stands",
             {}, true);
        return RecoveryOutcome::Settled;
    }

    // Where git registers the checkout decides between finishing the removal
    // and moving it back: nothing is decided without git's registry.
    auto records = read_worktree_records(repo);
    if (!records) return removal_failure(records.error().message());
    // Leaves out prunable registrations, so only one git still holds to be live counts.
    auto const registered_at = [&](std::filesystem::path const& path) {
        std::vector<WorktreeInfo> live;
        for (auto const& r : *records)
            if (!r.prunable) live.push_back(to_info(r));
        return registry_contains_worktree_path(live, path);
    };
    auto staged = registered_linked_worktree(repo, q.target);
    // A failed lookup has two meanings. If the registry does list the target, the lookup itself
    // went wrong and settling stops here; if not, git had not recorded the move, and the steps
    // below look for the old path.
    if (!staged && registered_at(q.target)) return removal_failure(staged.error());
    if (staged) {
        // Staged and registered there: the rest of the transaction, proofs
        // included; a refusal puts the checkout back at its own path.
        auto outcome = settle_quarantined_checkout(repo, q, requirement, record->authority);
        // The disk is asked, not the outcome: whether removed or put back, the checkout must have
        // left both the staging place and the deletion name.
        if (inspect_no_follow(q.target) == 0 || inspect_no_follow(doomed) == 0)
            return removal_failure(fmt::format("{} could be neither removed nor put back at {}", q.target.string(),
                                               q.checkout.string()));
        std::string const staged_cut = "was cut short once it staged the checkout";
        if (outcome.outcome == WorktreeSweepOutcome::Removed)
            told(staged_cut, {}, fmt::format("it is finished: {} is removed", q.checkout.string()),
                 kept_hand(outcome.kept), false);
        else
            told(staged_cut, {},
                 fmt::format("it is taken back: the checkout is back at {}, as {}", q.checkout.string(),
                             why_kept(outcome.outcome)),
                 {}, outcome.outcome == WorktreeSweepOutcome::KeptDirty);
        return RecoveryOutcome::Settled;
    }

    // Git moved the directory but was stopped before it recorded the new
    // place: its registration still names the checkout's own path.
    std::vector<WorktreeInfo> listed;
    // Prunable registrations are included here, unlike in `registered_at`: with the checkout moved
    // away, its registration names a path that does not exist, which is what makes git call it
    // prunable.
    for (auto const& r : *records) listed.push_back(to_info(r));
    // The path must be free, since rename() would replace an empty directory standing there.
    if (inspect_no_follow(q.checkout) == ENOENT && registry_contains_worktree_path(listed, q.checkout)) {
        // A plain rename is enough, because the registration already names this path and needs no
        // change.
        if (::rename(q.target.c_str(), q.checkout.c_str()) != 0)
            return removal_failure(fmt::format("could not move {} back to {}: {}", q.target.string(),
                                               q.checkout.string(), os_error_text(errno)));
        told("was cut short while git moved the checkout", {},
             fmt::format("it is taken back: the checkout is back at {}", q.checkout.string()), {}, false);
        return RecoveryOutcome::Settled;
    }
    // Neither place is known to git, so there is no proof for deleting and no place to return to;
    // the folder stays in staging.
    return removal_failure(
        fmt::format("{} is registered neither there nor at {}", q.target.string(), q.checkout.string()));
}

// Takes the lock between processes first and the repository's mutex second, and holds both until
// the settling returns.
std::expected<RecoveryOutcome, std::string> recover_interrupted_worktree_removal(git::PendingIntent const& intent) {
    auto lock = git::try_acquire_worktree_process_lock();
    if (!lock) return removal_failure(fmt::format("Could not lock worktree lifecycle: {}", lock.error().text()));
    // An empty lock means another process holds it, which is no failure: the record is left for a
    // later pass.
    if (!*lock) return RecoveryOutcome::Later;
    HandoffMutex::Guard write = git::lock_repo_write(intent.repository);
    return settle_interrupted_worktree_removal(intent);
}

void settle_interrupted_worktree_removals(std::filesystem::path const& repo) {
    // Looks before locking, so a repository without interrupted removals costs no wait for the
    // locks.
    if (git::interrupted_intents(kWorktreeRemovalWriteKind, repo).empty()) return;
    auto locks = git::lock_repository_mutation(repo);
    if (!locks) {
        spdlog::warn("[worktree-sweep] interrupted removals in {} left for later: {}", path_text(repo), locks.error());
        return;
    }
    // Hands over the settling function that takes no locks, since `locks` already holds them until
    // this function ends; `recover_interrupted_worktree_removal` would try to take them a second
    // time.
    git::recover_interrupted_intents(kWorktreeRemovalWriteKind, repo, settle_interrupted_worktree_removal);
}

}  // namespace ravel::worktree
