/*
 * Moves a closed session's branch back to an earlier commit by a hard reset in its own checkout.
 * The outer function takes the lifecycle guard, matches the request against the stored sessions,
 * rules out other owners and a supervised integration, and then calls the inner one. The inner
 * function takes the repository write lock, reads branch and HEAD again from git, resolves the
 * chosen commit and leaves the last decision to the hooks around the reset. The lifecycle guard
 * comes first and the repository lock second, and both are released before the project context
 * hears of the change.
 */
#include "worktree/checkpoint_revert.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git/reviewed_head_hooks.h"
#include "storage/session_queries.h"
#include "worktree/checkout_reads.h"
#include "worktree/integration_guard.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

}  // namespace

std::expected<git::GitOpResult, GitOpError> revert_worktree_checkpoint_inner(std::filesystem::path const& project,
                                                                             std::filesystem::path const& checkout,
                                                                             std::string const& branch,
                                                                             std::string const& sha,
                                                                             std::string const& expected_head) {
    // Held until return, so other code that takes this mutex cannot write between the reads below
    // and the reset. A git command the user runs in a terminal does not take it, which is why the
    // hooks compare the head once more during the reset.
    HandoffMutex::Guard write = git::lock_repo_write(project);
    // A repository git refuses answers with git's own words and remedy.
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    if (!is_under_any_ravelthorn_root(checkout))
        return op_error(GitErrorKind::ProtectedBranch,
                        "Refusing to reset anything except a Ravelthorn-managed isolated workspace.");
    // Lying under a managed root does not prove what the folder is, so it must also be a linked
    // worktree. A check without an answer refuses the write instead of counting as "no".
    auto linked = is_linked_worktree(checkout);
    if (!linked) return unanswered_write(linked.error());
    if (!*linked)
        return op_error(GitErrorKind::ProtectedBranch,
                        "Refusing to reset anything except a Ravelthorn-managed isolated workspace.");
    auto current = read_head_branch(checkout);
    if (!current) return std::unexpected(current.error().refusal());
    // An empty optional (a detached HEAD, for one) matches no branch name and is refused like a
    // switched branch.
    if (!*current || **current != branch)
        return op_error(GitErrorKind::StalePreview, "The workspace branch changed. Refresh Merge Queue before resetting.");
    auto head = read_head_commit(checkout);
    if (!head) return std::unexpected(head.error().refusal());
    // A branch without commits has no id to compare and is refused as stale too.
    if (!*head || **head != expected_head)
        return op_error(GitErrorKind::StalePreview, "The branch changed after it was reviewed. Refresh its commit history.");
    std::string const target(trim(sha));
    if (target.empty()) return op_error(GitErrorKind::InvalidName, "No commit selected.");
    // A revision that looks like an option is never handed to git.
    if (git::looks_like_option(target))
        return op_error(GitErrorKind::InvalidName, "That commit does not exist in this repository.",
                        "A revision cannot begin with \"-\".");
    // git's own words for a revision that names no commit.
    auto resolved = git::read_git(checkout, {"rev-parse", "--verify", "--end-of-options", target + "^{commit}"},
                                  {.answers = {git::kNoSingleRevision}});
    if (!resolved) return std::unexpected(resolved.error().refusal());
    // The peel to a commit fails for the id of a tree or a blob, while an annotated tag passes and
    // yields the commit behind it.
    if (resolved->code != 0 || resolved->text().empty())
        return op_error(GitErrorKind::InvalidName, "That commit does not exist in this repository.",
                        std::string(trim(resolved->err)));
    // From here on the full id is used instead of the caller's text. A name such as HEAD~2 could
    // come to mean another commit between these checks and the reset.
    std::string const commit = resolved->text();
    // Git counts a commit as its own ancestor, so choosing the current head passes this check.
    auto ancestor = read_is_ancestor(checkout, commit, "HEAD");
    if (!ancestor) return std::unexpected(ancestor.error().refusal());
    if (!*ancestor) return op_error(GitErrorKind::InvalidName, "That commit is not in this branch's history.");
    // git moves the branch only from the reviewed head while HEAD still names
    // it, decided in git's own ref transaction: a commit the user made there
    // meanwhile stays on the branch.
    auto tree = read_peeled_id(checkout, commit, "tree");
    if (!tree) return std::unexpected(tree.error().refusal());
    if (!*tree) return op_error(GitErrorKind::Unknown, "Couldn't reset the branch to that commit.", "unreadable tree");
    // The hooks get the full ref name, the head it must still have and the tree of the chosen
    // commit. If they cannot be prepared the reset is not started, since nothing would then guard
    // the move.
    auto hooks = git::ReviewedHeadHooks::prepare(checkout, {"refs/heads/" + branch, expected_head, **tree});
    if (!hooks) return op_error(GitErrorKind::Unknown, "Couldn't reset the branch to that commit.", hooks.error());
    auto reset = git::run_git_full(checkout, hooks->command({"reset", "--hard", commit}));
    // A hook still at work when git was ended leaves the accepted reset.
    auto const ended = hooks->ended_after_move(checkout, reset);
    // When ended is set the branch has already moved although the git run reports no success.
    // Answering with an error then would tell the user that nothing happened.
    if (!reset.success && !ended) {
        // Files are put back only for a head that moved meanwhile; other failures go straight to
        // the general error below.
        if (auto verdict = hooks->verdict(); verdict && verdict->kind == git::HeadVerdict::Kind::HeadMoved) {
            // git reset wrote the chosen commit's files before its ref
            // transaction was refused: they go back to what HEAD holds.
            (void)git::put_back_refused_move(checkout, commit);
            // This read only chooses the message. An empty optional compares unequal to the name,
            // so a HEAD detached meanwhile is told as a changed branch, and a read without an
            // answer falls through to the message about a changed head.
            if (auto now = read_head_branch(checkout); now && *now != branch)
                return op_error(GitErrorKind::StalePreview,
                                "The workspace branch changed. Refresh Merge Queue before resetting.", reset.stderr_text);
            return op_error(GitErrorKind::StalePreview,
                            "The branch changed after it was reviewed. Refresh its commit history.", reset.stderr_text);
        }
        return op_error(GitErrorKind::Unknown, "Couldn't reset the branch to that commit.", reset.stderr_text);
    }
    // The reset stands: where git does not tell HEAD afterwards, HEAD is the
    // commit the accepted move took it to.
    auto new_head = read_head_commit(checkout);
    if (!new_head)
        spdlog::warn("[worktree] checkpoint reset of {} done; HEAD read again gave no answer: {}", checkout.string(),
                     new_head.error().message());
    return git::GitOpResult{"Branch reset to commit.", std::nullopt, new_head ? *new_head : std::optional(commit),
                            std::nullopt, ended};
}

std::expected<git::GitOpResult, GitOpError> revert_worktree_checkpoint_for_state(AppState& state,
                                                                                 CheckpointRevertRequest const& r) {
    // Taken before the session rows are read and held across the reset, so what the ownership
    // checks prove cannot be undone by other code that takes the same guard.
    auto guard = acquire_worktree_lifecycle_guard(state);
    if (!guard) return op_error(GitErrorKind::Unknown, "Couldn't lock the workspace for checkpoint reset.", guard.error());
    auto rows = list_sessions(*state.db);
    if (!rows)
        return op_error(GitErrorKind::Unknown, "Couldn't verify the closed session that owns this workspace.",
                        rows.error().message());
    auto owner = std::find_if(rows->begin(), rows->end(), [&](PersistedSession const& s) { return s.id == r.session_id; });
    if (owner == rows->end())
        return op_error(GitErrorKind::ProtectedBranch, "Reset is unavailable because the closed session no longer exists.");
    // Every part of the stored row must agree with the request. The optional branch and path are
    // tested before they are dereferenced, so a row without them gives false.
    bool exact = owner->status == "closed" && owner->isolation == "worktree" && owner->branch &&
                 *owner->branch == r.branch && owner->worktree_path &&
                 same_checkout_path(*owner->worktree_path, r.worktree_path) &&
                 same_checkout_path(owner->project_path, r.project_path);
    if (!exact)
        return op_error(GitErrorKind::ProtectedBranch, "Reset is available only for the exact closed session workspace.");
    // Several rows may name one checkout. If a second row for this path is closed too, the reset
    // may go on; with another status it blocks the reset.
    bool other_owner = std::any_of(rows->begin(), rows->end(), [&](PersistedSession const& s) {
        return s.id != r.session_id && s.status != "closed" && s.worktree_path &&
               same_checkout_path(*s.worktree_path, r.worktree_path);
    });
    // Sessions in memory are looked at as well as the stored rows. The requested id gets no
    // exemption here: if that session is still open in memory with this path, it counts as an
    // owner. The session lock ends with this block, before git runs.
    if (!other_owner) {
        auto sessions = state.sessions.lock();
        for (auto const& [id, info] : *sessions)
            if (info.status != SessionStatus::Closed && info.worktree_path &&
                same_checkout_path(*info.worktree_path, r.worktree_path))
                other_owner = true;
    }
    if (other_owner)
        return op_error(GitErrorKind::ProtectedBranch,
                        "Reset is unavailable because another session still owns this workspace.");
    if (auto allowed = reject_unsupervised_git_mutation(*state.db, r.worktree_path); !allowed)
        return op_error(GitErrorKind::BranchMismatch,
                        "A supervised integration owns this workspace. The checkpoint was not reverted.", allowed.error());
    std::expected<git::GitOpResult, GitOpError> result;
    // An exception becomes an ordinary error result, so callers have one kind of failure to
    // handle.
    try {
        result = revert_worktree_checkpoint_inner(r.project_path, r.worktree_path, r.branch, r.sha, r.expected_head);
    } catch (std::exception const& e) {
        result = op_error(GitErrorKind::Unknown, "The reset task could not be completed.", e.what());
    }
    {
        // Project context hears of the reset after the locks are released.
        auto released = std::move(*guard);
    }
    // Only a reset that stands is announced; a refusal or failure sends no event.
    if (result && state.project_context_manager)
        state.project_context_manager->note_repository_event(RepositoryEventKind::WorktreeChange, r.project_path);
    return result;
}

}  // namespace ravel::worktree
