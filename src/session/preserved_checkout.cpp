/*
 * Discards what a closed session left behind in its isolated checkout: either the uncommitted
 * files alone, or the branch together with the checkout. Both go through one sequence that takes
 * the worktree lifecycle guard, matches the request against the stored and live sessions, and then
 * works on a task of its own under the repository write lock. The commits the user reviewed are
 * compared again under that lock, so a preview that has gone stale is refused. When the branch
 * discard fails after detaching the checkout, it tries to put branch and checkout back.
 */
#include "session/preserved_checkout.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_locks.h"
#include "runtime/own_task.h"
#include "session/checkout_identity.h"
#include "storage/session_queries.h"
#include "worktree/checkout_reads.h"
#include "worktree/worktree_roots.h"
#include "worktree/worktree_sweep.h"

namespace ravel::session {

namespace {

// Where the two discards differ.
struct DiscardKind {
    bool branch = false;  ///< the branch discard (else the uncommitted one)
    std::string_view other_owner_message;
    // A format string with one placeholder for the task's failure text. It is picked at run time,
    // which is why its use goes through fmt::runtime.
    std::string_view task_failure_form;
};

constexpr DiscardKind kBranchDiscard{true, "Another session still owns this checkout, so it was not discarded.",
                                     "Worktree discard task failed: {}"};
constexpr DiscardKind kUncommittedDiscard{false, "Another session still owns this checkout, so it was not changed.",
                                          "Worktree rollback task failed: {}"};

constexpr std::string_view kCheckoutChanged =
    "The retained checkout changed after the preview. Refresh and confirm again.";

// The closed session's recorded identity, as the discards check it.
struct PreservedCheckout {
    std::string project_path;
    std::string checkout;
    std::string branch;
};

// stat follows symbolic links, so a link whose target is gone counts as absent, as does any path
// that cannot be looked up.
bool checkout_present(std::filesystem::path const& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// The retained checkout is still on the branch at the reviewed tip.
std::expected<void, std::string> prove_retained_checkout(std::filesystem::path const& checkout,
                                                         std::string const& branch, std::string const& expected_tip) {
    auto head_branch = worktree::read_head_branch(checkout);
    if (!head_branch) return std::unexpected(head_branch.error().message());
    auto head = worktree::read_head_commit(checkout);
    if (!head) return std::unexpected(head.error().message());
    // An empty branch or commit counts as a change, just like a different one. If the reviewed tip
    // was a1 and the checkout now stands at b2 on the same branch, the discard is refused.
    if (!*head_branch || !*head || **head_branch != branch || **head != expected_tip)
        return std::unexpected(std::string(kCheckoutChanged));
    return {};
}

// Puts the checkout back on the branch at the reviewed tip; best effort.
void reattach_checkout(std::filesystem::path const& checkout, std::string const& ref, std::string const& tip) {
    (void)git::run_git_full(checkout, {"symbolic-ref", "HEAD", ref});
    (void)git::run_git_full(checkout, {"reset", "--hard", tip});
}

// The stored-row checks both discards share, up to the blocking step.
std::expected<PreservedCheckout, std::string> identify_preserved_checkout(AppState& state,
                                                                          std::string const& session_id,
                                                                          std::string const& expected_branch,
                                                                          DiscardKind const& kind) {
    auto rows = list_sessions(*state.db);
    if (!rows) return std::unexpected(rows.error().message());
    // Points into rows, which therefore has to outlive it; the result returned at the end holds
    // copies.
    PersistedSession const* row = nullptr;
    for (auto const& r : *rows)
        if (r.id == session_id) row = &r;
    if (!row) return std::unexpected(std::string("The closed session no longer exists."));
    if (!row->branch) return std::unexpected(std::string("The Isolated workspace session has no recorded Git branch."));
    if (!row->worktree_path) return std::unexpected(std::string("The session has no recorded isolated checkout."));
    // All three must hold: the row is closed, it used worktree isolation, and its branch is the
    // one the user confirmed.
    if (row->status != "closed" || row->isolation != "worktree" || *row->branch != expected_branch)
        return std::unexpected(std::string("Discard is available only for the exact closed session branch."));
    std::string const& checkout = *row->worktree_path;
    bool owned = false;
    // Looks for another stored session that is not closed and uses the same checkout. The
    // session's own id is skipped here.
    for (auto const& r : *rows)
        if (r.id != session_id && r.status != "closed" && r.worktree_path &&
            same_worktree_path(*r.worktree_path, checkout))
            owned = true;
    if (!owned) {
        // The live paths are copied out first, so the comparisons run without the sessions lock.
        std::vector<std::string> live;
        {
            auto sessions = state.sessions.lock();
            // The session's own id is not exempt here: if it is live again and not closed, its
            // checkout counts as in use.
            for (auto const& [id, info] : *sessions)
                if (info.status != SessionStatus::Closed && info.worktree_path) live.push_back(*info.worktree_path);
        }
        for (auto const& path : live)
            if (same_worktree_path(path, checkout)) owned = true;
    }
    if (owned) return std::unexpected(std::string(kind.other_owner_message));
    return PreservedCheckout{row->project_path, checkout, *row->branch};
}

// The blocking step under the repository write lock.
std::expected<void, std::string> discard_locked(PreservedCheckout const& target, DiscardKind const& kind,
                                                std::string const& expected_source_sha,
                                                std::string const& expected_target_sha) {
    std::filesystem::path const project = target.project_path;
    std::filesystem::path const checkout = target.checkout;
    std::string const ref = "refs/heads/" + target.branch;
    // Taken before the first read and kept until the function returns, so no other holder of this
    // lock can move the branch between the checks and the changes that rely on them.
    auto write = git::lock_repo_write(project);

    // The outer result tells whether the question could be answered; the inner value, when
    // present, is the reason the branch is protected and becomes the refusal.
    auto const reason = git::read_protected_branch_reason(project, target.branch);
    if (!reason) return std::unexpected(git::unanswered(reason.error()).message);
    if (*reason) return std::unexpected(**reason);
    auto tip = worktree::read_branch_tip(project, target.branch);
    if (!tip) return std::unexpected(tip.error().message());
    if (!*tip) return std::unexpected(std::string("The reviewed branch no longer exists."));
    // If the preview showed a1 and a commit has since moved the branch to b2, the discard stops
    // here, before b2 could be lost.
    if (**tip != expected_source_sha)
        return std::unexpected(
            std::string("The branch received new commits after the preview. Refresh and confirm again."));

    if (!kind.branch) {
        // A checkout that is gone holds no uncommitted files, so there is nothing left to do and
        // the call succeeds.
        if (!checkout_present(checkout)) return {};
        if (!worktree::is_under_any_ravelthorn_root(checkout))
            return std::unexpected(std::string("The checkout is outside the Ravelthorn-managed worktree root."));
        return discard_uncommitted_checkout(checkout, target.branch, expected_source_sha);
    }

    // From here on only the branch discard runs. The project's own HEAD must still be the commit
    // the branch was compared with in the preview, otherwise that comparison no longer holds.
    auto head = worktree::read_head_commit(project);
    if (!head) return std::unexpected(head.error().message());
    if (!*head) return std::unexpected(std::string("Current checkout has no commit to compare against."));
    if (**head != expected_target_sha)
        return std::unexpected(std::string("Current checkout changed after the preview. Refresh and confirm again."));
    if (!checkout_present(checkout)) {
        // With the checkout gone, only the branch ref remains to be removed. Given the old value,
        // git deletes the ref only if it still points there, which also covers a git process that
        // does not take this lock.
        auto deleted = git::run_git_full(project, {"update-ref", "-d", ref, expected_source_sha});
        if (!deleted.success)
            return std::unexpected(fmt::format("Couldn't delete the reviewed branch: {}", deleted.stderr_text));
        return {};
    }
    // The location is checked before the first git command that changes the checkout and before
    // the sweep that removes it.
    if (!worktree::is_under_any_ravelthorn_root(checkout))
        return std::unexpected(std::string("The checkout is outside the Ravelthorn-managed worktree root."));
    if (auto proven = prove_retained_checkout(checkout, target.branch, expected_source_sha); !proven) return proven;
    // The output is empty only when git sees no staged, modified or untracked file. Anything it
    // lists stops the discard, because removing the checkout would lose that work.
    auto status = git::read_git_text(checkout, {"status", "--porcelain", "--untracked-files=all"});
    if (!status) return std::unexpected(status.error().message());
    if (!status->empty())
        return std::unexpected(std::string(
            "The retained checkout has uncommitted files. Commit or inspect them before discarding the branch."));
    // HEAD is moved from the branch to the bare commit first. Deleting the ref while HEAD still
    // named it would leave the checkout on a branch without commits, with every file shown as
    // newly added.
    auto detached = git::run_git_full(checkout, {"checkout", "--detach", expected_source_sha});
    if (!detached.success)
        return std::unexpected(fmt::format("Couldn't detach the retained checkout safely: {}", detached.stderr_text));
    auto deleted = git::run_git_full(project, {"update-ref", "-d", ref, expected_source_sha});
    if (!deleted.success) {
        // The checkout was already detached above, so HEAD is pointed at the branch again before
        // the failure is reported.
        reattach_checkout(checkout, ref, expected_source_sha);
        return std::unexpected(fmt::format("Couldn't delete the reviewed branch: {}", deleted.stderr_text));
    }
    // The sweep comes last because it is the hardest step to undo. On any outcome but Removed the
    // ref is created again at the reviewed tip, and only then is HEAD attached to it, since
    // attaching to a missing ref would give a branch without commits. With tip a1, the ref goes
    // from a1 to deleted and back to a1.
    if (worktree::sweep_worktree_unlocked(project, checkout) == worktree::WorktreeSweepOutcome::Removed) return {};
    (void)git::run_git_full(project, {"update-ref", ref, expected_source_sha});
    // A sweep that stopped half-way may have deleted files already; the hard reset inside the
    // reattachment brings the tracked ones back.
    if (checkout_present(checkout)) reattach_checkout(checkout, ref, expected_source_sha);
    return std::unexpected(std::string("The checkout could not be reclaimed, so the branch was restored."));
}

std::expected<void, std::string> discard_preserved(TaskPool& pool, AppState& state, std::string const& session_id,
                                                   std::string const& expected_branch,
                                                   std::string const& expected_source_sha,
                                                   std::string const& expected_target_sha, DiscardKind const& kind) {
    // Taken before the stored rows are read, so the ownership check and the discard that depends
    // on it fall under one hold of the guard.
    auto lifecycle = worktree::acquire_worktree_lifecycle_guard(state);
    if (!lifecycle) return std::unexpected(lifecycle.error());
    auto target = identify_preserved_checkout(state, session_id, expected_branch, kind);
    if (!target) return std::unexpected(target.error());
    // The guard moves into the task and so lasts as long as the blocking work, not as long as this
    // function's own scope. The target and the commit ids are captured by value for the same
    // reason.
    auto done = run_on_own_task(pool, [target = std::move(*target), kind, expected_source_sha, expected_target_sha,
                                       held = std::move(*lifecycle)]() mutable {
        auto result = discard_locked(target, kind, expected_source_sha, expected_target_sha);
        { auto released = std::move(held); }
        // The guard was let go in the block above, before the answer is handed on, so a caller
        // that starts another discard at once does not meet this one's guard.
        return result;
    });
    // There are two layers of failure: the task itself failing, which is worded by the kind's
    // format string, and the discard's own answer, which is returned unchanged.
    if (!done) return std::unexpected(fmt::format(fmt::runtime(kind.task_failure_form), done.error()));
    return *done;
}

}  // namespace

// Proves the checkout, resets tracked files, removes untracked ones, then asks git what is left.
// The proof has to come first, because a hard reset on a checkout that had moved on would throw
// away commits nobody reviewed.
std::expected<void, std::string> discard_uncommitted_checkout(std::filesystem::path const& checkout,
                                                              std::string const& branch,
                                                              std::string const& expected_source_sha) {
    if (auto proven = prove_retained_checkout(checkout, branch, expected_source_sha); !proven) return proven;
    auto reset = git::run_git_full(checkout, {"reset", "--hard", expected_source_sha});
    if (!reset.success)
        return std::unexpected(
            fmt::format("Couldn't roll back tracked changes in the retained checkout: {}", reset.stderr_text));
    // The reset leaves untracked files alone, so they need this second step. Without -x git keeps
    // ignored files, and the status below does not list them, so they do not count as left over.
    auto cleaned = git::run_git_full(checkout, {"clean", "-fd"});
    if (!cleaned.success)
        return std::unexpected(
            fmt::format("Couldn't remove untracked files from the retained checkout: {}", cleaned.stderr_text));
    // Two successful commands do not prove an empty result: git clean with a single -f skips an
    // untracked nested repository, for example. The status output decides.
    auto status = git::read_git_text(checkout, {"status", "--porcelain", "--untracked-files=all"});
    if (!status)
        return std::unexpected(fmt::format(
            "The retained checkout was rolled back, but whether anything is left could not be told: {}",
            status.error().message()));
    if (status->empty()) return {};
    return std::unexpected(
        std::string("Some uncommitted files could not be discarded; the branch remains in Merge Queue."));
}

std::expected<void, std::string> discard_preserved_session_branch_inner(TaskPool& pool, AppState& state,
                                                                        std::string const& session_id,
                                                                        std::string const& expected_branch,
                                                                        std::string const& expected_source_sha,
                                                                        std::string const& expected_target_sha) {
    return discard_preserved(pool, state, session_id, expected_branch, expected_source_sha, expected_target_sha,
                             kBranchDiscard);
}

std::expected<void, std::string> discard_preserved_session_uncommitted_inner(TaskPool& pool, AppState& state,
                                                                             std::string const& session_id,
                                                                             std::string const& expected_branch,
                                                                             std::string const& expected_source_sha) {
    // No target commit is passed, because the uncommitted discard returns before that value would
    // be compared.
    return discard_preserved(pool, state, session_id, expected_branch, expected_source_sha, {}, kUncommittedDiscard);
}

}  // namespace ravel::session
