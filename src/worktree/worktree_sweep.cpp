/*
 * Judges whether a managed checkout may be deleted and, in the sweep entry points, hands it to the
 * removal transaction. The checks run in a fixed order and the first that objects sets the
 * outcome, so a checkout that is both dirty and unmerged is reported as dirty. A preflight's
 * Removed means only that nothing stood in the way; in a sweep the final outcome comes from
 * remove_registered_worktree_atomically. The preflights take no lock themselves, while the sweeps
 * differ in which locks they expect to be held already.
 */
#include "worktree/worktree_sweep.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "git/repository_locks.h"
#include "worktree/checkout_reads.h"
#include "worktree/removal_transaction.h"
#include "worktree/shared_provisioning.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

using Outcome = WorktreeSweepOutcome;

// Metadata readable (links followed) and under a managed root.
bool inspectable_and_managed(std::filesystem::path const& checkout) {
    struct stat st {};
    // A checkout that no longer exists fails stat, so the callers report it as Skipped and not as
    // kept.
    return ::stat(checkout.c_str(), &st) == 0 && is_under_any_ravelthorn_root(checkout);
}

// A proof that could not be made (git gave no answer, say) keeps the
// checkout, and the log says why.
Outcome kept_unverified(std::filesystem::path const& checkout, std::string const& why) {
    spdlog::warn("[worktree-preflight] checkout {} kept because it could not be verified: {}", checkout.string(), why);
    return Outcome::KeptDebris;
}

}  // namespace

// Goes through the keep rules, the work tree test, the ignored content, cleanliness and
// integration, in that order. Each git-backed check has three results: an error keeps the checkout
// as unverified, a plain no gives that check's own outcome, and a yes moves on.
WorktreeSweepOutcome preflight_redundant_worktree_with_authority(std::filesystem::path const& repo,
                                                                 std::filesystem::path const& checkout,
                                                                 std::optional<std::string> const& branch,
                                                                 CleanupAuthority authority) {
    if (!inspectable_and_managed(checkout)) return Outcome::Skipped;
    if (must_keep_checkout(checkout, authority)) return Outcome::KeptDebris;
    auto inside = read_work_tree(checkout);
    if (!inside) return kept_unverified(checkout, inside.error());
    if (!*inside) return Outcome::KeptDebris;
    // The plan fails when ignored content may not be thrown away. It also supplies the dependency
    // path that the cleanliness check below needs, so it has to come first.
    auto plan = regenerable_artifact_plan(repo, checkout);
    if (!plan) {
        spdlog::warn("[worktree-preflight] checkout {} kept because ignored content was not safe: {}", checkout.string(),
                     plan.error());
        return Outcome::KeptDebris;
    }
    auto clean = cleanup_worktree_is_clean(repo, checkout, plan->dependency_path);
    if (!clean) return kept_unverified(checkout, clean.error());
    if (!*clean) return Outcome::KeptDirty;
    // Two separate questions: whether what the checkout holds is integrated, and then whether the
    // branch passed by the caller is. Either no gives KeptUnmerged.
    auto integrated = worktree_is_integrated(repo, checkout);
    if (!integrated) return kept_unverified(checkout, integrated.error());
    if (!*integrated) return Outcome::KeptUnmerged;
    auto branch_integrated = branch_is_integrated(repo, branch);
    if (!branch_integrated) return kept_unverified(checkout, branch_integrated.error());
    if (!*branch_integrated) return Outcome::KeptUnmerged;
    return Outcome::Removed;
}

WorktreeSweepOutcome preflight_worktree_sweep(std::filesystem::path const& repo, std::filesystem::path const& checkout) {
    if (!inspectable_and_managed(checkout)) return Outcome::Skipped;
    auto inside = read_work_tree(checkout);
    if (!inside) return kept_unverified(checkout, inside.error());
    // A folder that git does not count as a work tree has no status to ask for, so its files
    // decide: any file makes it debris, and without files it is reported as removable.
    if (!*inside) return dir_contains_files(checkout) ? Outcome::KeptDebris : Outcome::Removed;
    auto dependency_path = effective_dependency_worktree_path(repo, checkout);
    if (!dependency_path) return Outcome::KeptDebris;
    auto clean = cleanup_worktree_is_clean(repo, checkout, *dependency_path);
    if (!clean) return kept_unverified(checkout, clean.error());
    return *clean ? Outcome::Removed : Outcome::KeptDirty;
}

// Does not ask whether the work is integrated: a clean checkout passes, and the transaction is
// given no integration requirement (std::nullopt). Callers that need merged work use the
// redundancy sweep below.
WorktreeSweepOutcome sweep_worktree_unlocked(std::filesystem::path const& repo, std::filesystem::path const& checkout) {
    if (!inspectable_and_managed(checkout)) return Outcome::Skipped;
    if (must_keep_checkout(checkout, CleanupAuthority::Automatic)) return Outcome::KeptDebris;
    // Reached only when the keep rules let an automatic sweep through.
    auto inside = read_work_tree(checkout);
    if (!inside) return kept_unverified(checkout, inside.error());
    if (!*inside) return Outcome::KeptDebris;
    auto plan = regenerable_artifact_plan(repo, checkout);
    if (!plan) return Outcome::KeptDebris;
    auto clean = cleanup_worktree_is_clean(repo, checkout, plan->dependency_path);
    if (!clean) return kept_unverified(checkout, clean.error());
    if (!*clean) return Outcome::KeptDirty;
    return remove_registered_worktree_atomically(repo, checkout, std::nullopt, CleanupAuthority::Automatic).outcome;
}

WorktreeSweepOutcome sweep_worktree(std::filesystem::path const& repo, std::filesystem::path const& checkout) {
    // Held in this scope until the sweep has returned, so the checks and the removal see no other
    // holder of these locks in between. When they cannot be had, the checkout is kept without
    // being looked at.
    auto locks = git::lock_repository_mutation(repo);
    if (!locks) return Outcome::KeptDebris;
    return sweep_worktree_unlocked(repo, checkout);
}

WorktreeSweepOutcome sweep_worktree_with_lifecycle_held(std::filesystem::path const& repo,
                                                        std::filesystem::path const& checkout) {
    // Takes only the write mutex, since lock_repository_mutation would ask again for the lifecycle
    // lock that the caller already holds.
    HandoffMutex::Guard write = git::lock_repo_write(repo);
    return sweep_worktree_unlocked(repo, checkout);
}

WorktreeSweepOutcome sweep_worktree_if_redundant_with_lifecycle_held(std::filesystem::path const& repo,
                                                                     std::filesystem::path const& checkout,
                                                                     std::optional<std::string> const& branch,
                                                                     CleanupAuthority authority) {
    HandoffMutex::Guard write = git::lock_repo_write(repo);
    if (!inspectable_and_managed(checkout)) return Outcome::Skipped;
    // Runs under the same write mutex as the removal. Removed is the go-ahead here and any other
    // outcome is returned as it is; the branch then goes to the transaction as its integration
    // requirement.
    auto outcome = preflight_redundant_worktree_with_authority(repo, checkout, branch, authority);
    if (outcome != Outcome::Removed) return outcome;
    return remove_registered_worktree_atomically(repo, checkout, IntegrationRequirement{branch}, authority).outcome;
}

// The user's consent is passed as the authority to both the preflight and the transaction, so the
// two judge by the same rules. It does not waive the checks: a dirty or unmerged checkout is still
// kept.
CheckoutRemoval reclaim_worktree_with_user_consent(std::filesystem::path const& repo,
                                                   std::filesystem::path const& checkout,
                                                   std::optional<std::string> const& branch) {
    auto locks = git::lock_repository_mutation(repo);
    if (!locks) return {Outcome::KeptDebris, std::nullopt};
    if (!inspectable_and_managed(checkout)) return {Outcome::Skipped, std::nullopt};
    auto outcome = preflight_redundant_worktree_with_authority(repo, checkout, branch, CleanupAuthority::UserConfirmed);
    // Nothing has been removed at this point, so the second field, which tells what was kept of a
    // removed checkout, stays empty.
    if (outcome != Outcome::Removed) return {outcome, std::nullopt};
    return remove_registered_worktree_atomically(repo, checkout, IntegrationRequirement{branch},
                                                 CleanupAuthority::UserConfirmed);
}

}  // namespace ravel::worktree
