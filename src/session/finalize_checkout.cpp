/*
 * Releases the checkout of a closed session once its branch is proven to be integrated. The
 * session's row is checked first, under the lifecycle guard; the guard then moves into a pool
 * task, which takes the repository's write lock, proves the branch tips, looks at the checkout and
 * sweeps it. The task hands back an outcome, and the last part turns that into a reply or an
 * error. A checkout that is already gone or has another owner is a success, while one that the
 * sweep keeps is an error.
 */
#include "session/finalize_checkout.h"

#include <sys/stat.h>

#include <optional>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "git/repository_locks.h"
#include "runtime/own_task.h"
#include "session/checkout_identity.h"
#include "storage/session_queries.h"
#include "worktree/checkout_reads.h"
#include "worktree/worktree_roots.h"
#include "worktree/worktree_sweep.h"

namespace ravel::session {

namespace {

// What the blocking step found.
struct FinalizeCheckoutOutcome {
    enum class Kind { CheckoutMissing, RetainedForOtherOwner, Swept };
    // The defaults describe a missing checkout, so an outcome built with empty braces is that
    // answer. The sweep value means something only when the kind is Swept.
    Kind kind = Kind::CheckoutMissing;
    worktree::WorktreeSweepOutcome sweep = worktree::WorktreeSweepOutcome::Skipped;
};

bool checkout_metadata_readable(std::filesystem::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

std::expected<void, std::string> verify_integrated_source_locked(std::filesystem::path const& repo,
                                                                 std::string const& source_branch,
                                                                 std::string const& expected_source_tip,
                                                                 std::string const& target_branch,
                                                                 std::string const& expected_target_tip) {
    // Two layers come back: an error when the read itself failed, and an empty optional when the
    // branch does not exist. Both have to be ruled out before the tip is compared.
    auto source = worktree::read_branch_tip(repo, source_branch);
    if (!source) return std::unexpected(source.error().message());
    if (!*source) return std::unexpected(fmt::format("The retained source branch {} no longer exists.", source_branch));
    // The match must be exact. If the source was integrated at A and now points at B, this refuses
    // even where B is contained in the target too.
    if (**source != expected_source_tip)
        return std::unexpected(fmt::format("The retained source branch {} changed after integration.", source_branch));
    auto target = worktree::read_branch_tip(repo, target_branch);
    if (!target) return std::unexpected(target.error().message());
    if (!*target)
        return std::unexpected(fmt::format("The integration target branch {} no longer exists.", target_branch));
    if (**target != expected_target_tip)
        return std::unexpected(fmt::format("The integration target branch {} changed before cleanup.", target_branch));
    // Asks about the commit ids just matched and not the branch names, so the answer concerns
    // exactly the commits the caller expects.
    auto ancestry = worktree::read_is_ancestor(repo, expected_source_tip, expected_target_tip);
    if (!ancestry)
        return std::unexpected(
            fmt::format("Could not verify the integrated commit ancestry: {}", ancestry.error().message()));
    if (!*ancestry)
        return std::unexpected(fmt::format("The exact source tip {} is not contained in {} at {}.", expected_source_tip,
                                           target_branch, expected_target_tip));
    return {};
}

std::expected<FinalizeSessionWorktreeResult, std::string> finalize_session_worktree_integration_inner(
    TaskPool& pool, AppState& state, std::string const& session_id, std::string const& expected_branch,
    std::string const& expected_source_sha, std::string const& target_branch, std::string const& expected_target_sha) {
    auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
    if (!lifecycle) return std::unexpected(lifecycle.error());

    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    // Points into the row list, so it is valid only while rows lives and stays unchanged.
    PersistedSession const* row = nullptr;
    for (auto const& r : *rows)
        if (r.id == session_id) row = &r;
    if (!row) return std::unexpected(std::string("The integrated session no longer exists."));
    // Stricter than the deletion of sessions: an errored session is refused here as well.
    if (row->status != "closed")
        return std::unexpected(std::string("The isolated session must be closed before its checkout is released."));
    if (!row->branch) return std::unexpected(std::string("The Isolated workspace session has no recorded Git branch."));
    if (*row->branch != expected_branch)
        return std::unexpected(std::string("The requested branch does not match the session's recorded branch."));
    if (!row->worktree_path) return std::unexpected(std::string("The session has no recorded isolated checkout."));
    // Any row not closed counts as an owner, an errored one included. This is settled before the
    // task starts, while the lifecycle guard is held.
    bool other_owner = false;
    for (auto const& r : *rows)
        if (r.id != session_id && r.status != "closed" && r.worktree_path &&
            same_worktree_path(*r.worktree_path, *row->worktree_path))
            other_owner = true;

    // Copied out of the row so that the task works on strings of its own and not on the list.
    std::string const project = row->project_path;
    std::string const checkout = *row->worktree_path;
    std::string const branch = *row->branch;
    auto outcome = run_on_own_task(
        pool,
        [project, checkout, branch, other_owner, expected_source_sha, target_branch, expected_target_sha,
         held = std::move(*lifecycle)]() mutable -> std::expected<FinalizeCheckoutOutcome, std::string> {
            // Taken before the tips are read and kept until the sweep is over, so no one else who
            // takes this lock can move a branch between proof and removal.
            auto write = git::lock_repo_write(project);
            auto proven = verify_integrated_source_locked(project, branch, expected_source_sha, target_branch,
                                                          expected_target_sha);
            if (!proven) return std::unexpected(proven.error());
            // The proof comes first, so a moved branch is an error even if the checkout is gone. A
            // missing checkout is tested before the other owner, so in that case both reply flags
            // stay false.
            if (!checkout_metadata_readable(checkout)) return FinalizeCheckoutOutcome{};
            if (other_owner) return FinalizeCheckoutOutcome{FinalizeCheckoutOutcome::Kind::RetainedForOtherOwner};
            // The checkout may have been switched to other work since the integration; a head
            // without a branch name is refused just like a different branch.
            auto head = worktree::read_head_branch(checkout);
            if (!head) return std::unexpected(head.error().message());
            if (!*head || **head != branch)
                return std::unexpected(std::string("The isolated checkout branch changed before cleanup."));
            return FinalizeCheckoutOutcome{FinalizeCheckoutOutcome::Kind::Swept,
                                           worktree::sweep_worktree_unlocked(project, checkout)};
            // The write lock is released here, then the lifecycle lock with the task.
        });
    // The outer error means the task itself failed and gets the prefix; the inner one is a refusal
    // from within the task and is passed on unchanged.
    if (!outcome) return std::unexpected(fmt::format("Worktree cleanup task failed: {}", outcome.error()));
    if (!*outcome) return std::unexpected(outcome->error());
    switch ((*outcome)->kind) {
        case FinalizeCheckoutOutcome::Kind::CheckoutMissing: return FinalizeSessionWorktreeResult{false, false};
        case FinalizeCheckoutOutcome::Kind::RetainedForOtherOwner: return FinalizeSessionWorktreeResult{false, true};
        case FinalizeCheckoutOutcome::Kind::Swept: break;
    }
    // Only Removed is a success. The other results leave the checkout in place and become errors
    // that tell the user why.
    switch ((*outcome)->sweep) {
        case worktree::WorktreeSweepOutcome::Removed: return FinalizeSessionWorktreeResult{true, false};
        case worktree::WorktreeSweepOutcome::KeptDirty:
            return std::unexpected(
                std::string("The checkout changed after integration, so it remains in Merge Queue."));
        case worktree::WorktreeSweepOutcome::KeptDebris:
            return std::unexpected(
                std::string("The checkout could not be verified for safe removal, so it remains in Merge Queue."));
        case worktree::WorktreeSweepOutcome::KeptUnmerged:
            return std::unexpected(std::string(
                "The checkout still holds commits that are not in the target branch, so it remains in Merge Queue."));
        case worktree::WorktreeSweepOutcome::Skipped:
            return std::unexpected(
                std::string("The checkout is outside the managed worktree root, so it was not removed."));
    }
    // Reached only by a sweep value that no case names; it is reported as not removed, so a new
    // value cannot pass for success.
    return std::unexpected(
        std::string("The checkout could not be verified for safe removal, so it remains in Merge Queue."));
}

}  // namespace ravel::session
