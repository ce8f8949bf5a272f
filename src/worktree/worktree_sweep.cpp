#include "worktree/worktree_sweep.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include "core/text.h"
#include "git/git_runner.h"
#include "git/repository_locks.h"
#include "worktree/removal_transaction.h"
#include "worktree/shared_provisioning.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

using Outcome = WorktreeSweepOutcome;

// Metadata readable (links followed) and under a managed root.
bool inspectable_and_managed(std::filesystem::path const& checkout) {
    struct stat st {};
    return ::stat(checkout.c_str(), &st) == 0 && is_under_any_ravelthorn_root(checkout);
}

bool is_work_tree(std::filesystem::path const& dir) {
    auto inside = git::run_git(dir, {"rev-parse", "--is-inside-work-tree"});
    return inside && *inside == "true";
}

}  // namespace

WorktreeSweepOutcome preflight_redundant_worktree_with_authority(std::filesystem::path const& repo,
                                                                 std::filesystem::path const& checkout,
                                                                 std::optional<std::string> const& branch,
                                                                 CleanupAuthority authority) {
    if (!inspectable_and_managed(checkout)) return Outcome::Skipped;
    if (must_keep_checkout(checkout, authority)) return Outcome::KeptDebris;
    if (!is_work_tree(checkout)) return Outcome::KeptDebris;
    auto plan = regenerable_artifact_plan(repo, checkout);
    if (!plan) {
        spdlog::warn("[worktree-preflight] checkout {} kept because ignored content was not safe: {}", checkout.string(),
                     plan.error());
        return Outcome::KeptDebris;
    }
    auto clean = cleanup_worktree_is_clean(repo, checkout, plan->dependency_path);
    if (!clean) return Outcome::KeptDebris;
    if (!*clean) return Outcome::KeptDirty;
    if (!worktree_is_integrated(repo, checkout)) return Outcome::KeptUnmerged;
    if (branch) {
        std::string name(trim(*branch));
        if (!name.empty()) {
            auto tip = git::run_git(repo, {"rev-parse", "--verify", "--end-of-options", "refs/heads/" + name});
            if (tip && !commit_is_integrated(repo, *tip)) return Outcome::KeptUnmerged;
        }
    }
    return Outcome::Removed;
}

WorktreeSweepOutcome preflight_worktree_sweep(std::filesystem::path const& repo, std::filesystem::path const& checkout) {
    if (!inspectable_and_managed(checkout)) return Outcome::Skipped;
    if (!is_work_tree(checkout)) return dir_contains_files(checkout) ? Outcome::KeptDebris : Outcome::Removed;
    auto dependency_path = effective_dependency_worktree_path(repo, checkout);
    if (!dependency_path) return Outcome::KeptDebris;
    auto clean = cleanup_worktree_is_clean(repo, checkout, *dependency_path);
    if (!clean) return Outcome::KeptDebris;
    return *clean ? Outcome::Removed : Outcome::KeptDirty;
}

WorktreeSweepOutcome sweep_worktree_unlocked(std::filesystem::path const& repo, std::filesystem::path const& checkout) {
    if (!inspectable_and_managed(checkout)) return Outcome::Skipped;
    if (must_keep_checkout(checkout, CleanupAuthority::Automatic)) return Outcome::KeptDebris;
    // Reached only when the keep rules let an automatic sweep through.
    if (!is_work_tree(checkout)) return Outcome::KeptDebris;
    auto plan = regenerable_artifact_plan(repo, checkout);
    if (!plan) return Outcome::KeptDebris;
    auto clean = cleanup_worktree_is_clean(repo, checkout, plan->dependency_path);
    if (!clean) return Outcome::KeptDebris;
    if (!*clean) return Outcome::KeptDirty;
    return remove_registered_worktree_atomically(repo, checkout, std::nullopt, CleanupAuthority::Automatic).outcome;
}

WorktreeSweepOutcome sweep_worktree(std::filesystem::path const& repo, std::filesystem::path const& checkout) {
    auto locks = git::lock_repository_mutation(repo);
    if (!locks) return Outcome::KeptDebris;
    return sweep_worktree_unlocked(repo, checkout);
}

WorktreeSweepOutcome sweep_worktree_with_lifecycle_held(std::filesystem::path const& repo,
                                                        std::filesystem::path const& checkout) {
    HandoffMutex::Guard write = git::lock_repo_write(repo);
    return sweep_worktree_unlocked(repo, checkout);
}

WorktreeSweepOutcome sweep_worktree_if_redundant_with_lifecycle_held(std::filesystem::path const& repo,
                                                                     std::filesystem::path const& checkout,
                                                                     std::optional<std::string> const& branch,
                                                                     CleanupAuthority authority) {
    HandoffMutex::Guard write = git::lock_repo_write(repo);
    if (!inspectable_and_managed(checkout)) return Outcome::Skipped;
    auto outcome = preflight_redundant_worktree_with_authority(repo, checkout, branch, authority);
    if (outcome != Outcome::Removed) return outcome;
    return remove_registered_worktree_atomically(repo, checkout, IntegrationRequirement{branch}, authority).outcome;
}

CheckoutRemoval reclaim_worktree_with_user_consent(std::filesystem::path const& repo,
                                                   std::filesystem::path const& checkout,
                                                   std::optional<std::string> const& branch) {
    auto locks = git::lock_repository_mutation(repo);
    if (!locks) return {Outcome::KeptDebris, std::nullopt};
    if (!inspectable_and_managed(checkout)) return {Outcome::Skipped, std::nullopt};
    auto outcome = preflight_redundant_worktree_with_authority(repo, checkout, branch, CleanupAuthority::UserConfirmed);
    if (outcome != Outcome::Removed) return {outcome, std::nullopt};
    return remove_registered_worktree_atomically(repo, checkout, IntegrationRequirement{branch},
                                                 CleanupAuthority::UserConfirmed);
}

}  // namespace ravel::worktree
