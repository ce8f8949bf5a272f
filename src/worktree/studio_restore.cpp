/*
 * Takes an isolated workspace back to an earlier commit by adding a new commit with that commit's
 * tree, so later history stays reachable. studio_restore_turn holds the lifecycle guard around
 * studio_restore_turn_inner, which takes the repository's write lock and works in three stages.
 * First come checks that only read; then snapshot_dirty_tree commits unsaved work; last, the
 * checkpoint's tree is written to the index and files, committed and verified. A refusal in the
 * first stage changes nothing, while an error after the snapshot can leave the commit of saved
 * work behind.
 */
#include "worktree/studio_restore.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/index_snapshot.h"
#include "git/repository_locks.h"
#include "git/repository_check.h"
#include "worktree/checkout_reads.h"
#include "worktree/repository_identity.h"
#include "worktree/worktree_registry.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

// Applies to each add, commit and read-tree separately, so a whole restore may take several times
// as long.
constexpr std::uint64_t kWriteDeadlineSeconds = 120;

std::unexpected<StudioRestoreError> refuse(StudioRestoreError error) { return std::unexpected(std::move(error)); }

// Returning std::unexpected without a value type lets functions with different success types, void
// and StudioRestoreOutcome here, use the same helper.
std::unexpected<StudioRestoreError> git_failed(std::string action, std::string detail) {
    return std::unexpected(StudioRestoreError::git_failed(std::move(action), std::move(detail)));
}

// A restore whose deciding read gave no answer: git's run named, nothing
// changed (shown as a repository's refusal is: its words are the point).
std::unexpected<StudioRestoreError> restore_unanswered(git::GitNoAnswer const& none) {
    return refuse(StudioRestoreError::repository_refused(none.message()));
}

// git's exits that answer "no": a ref or object that is not there
// ("rev-parse --verify --quiet"), a staged tree other than HEAD's ("diff
// --quiet" says there is a difference by 1).
constexpr git::GitExitAnswer kRestoreAbsentOrNo{1, {}};

}  // namespace

// Commits tracked changes and untracked files so that the later reset cannot lose them. Ignored
// files are not covered, as neither this status call nor "add -A" includes them. A clean workspace
// succeeds without a commit.
std::expected<void, StudioRestoreError> snapshot_dirty_tree(std::filesystem::path const& workspace) {
    // The explicit option overrides a user setting that hides untracked files; otherwise a
    // workspace with only new files would look clean.
    auto status = git::read_git_text(workspace, {"status", "--porcelain=v1", "--untracked-files=all"});
    if (!status) return restore_unanswered(status.error());
    if (status->empty()) return {};
    // After a failed add or commit the index is put back as it was: the file
    // itself, whose flags (skip-worktree, assume-unchanged, intent-to-add)
    // are more than its tree says. An index whose tree git would not write
    // (one with conflicts) has none to go back to.
    auto written = git::read_git(workspace, {"write-tree"}, {.answers = {git::kUnwritableIndex}});
    if (!written) return restore_unanswered(written.error());
    std::optional<std::string> index_tree;
    // Stays empty when the index could not be written as a tree, and the failure path below then
    // leaves the index alone.
    if (written->code == 0 && !written->text().empty()) index_tree = written->text();
    std::optional<git::IndexSnapshot> saved;
    if (index_tree)
        if (auto captured = git::IndexSnapshot::capture(workspace)) saved = std::move(*captured);
    // Puts back the index that "add -A" changed and keeps the first error in front, adding any
    // restore error after it. The saved index file is preferred; if capturing it failed, the tree
    // is read back, which recovers the entries but not their flags. "-i" keeps that fallback from
    // touching the files in the workspace.
    auto failed = [&](std::string const& stderr_text) {
        std::string detail = stderr_text;
        if (index_tree) {
            std::string why;
            if (saved) {
                if (auto restored = saved->restore(); !restored) why = restored.error();
            } else if (auto restored = git::run_git_full(workspace, {"read-tree", "-m", "-i", *index_tree});
                       !restored.success) {
                why = restored.stderr_text;
            }
            if (!why.empty()) detail = fmt::format("{}; failed to restore the index: {}", stderr_text, why);
        }
        return git_failed("save your work before going back", detail);
    };
    auto added = git::run_git_full_with_timeout(workspace, {"add", "-A"}, kWriteDeadlineSeconds);
    if (!added.success) return failed(added.stderr_text);
    auto staged = git::read_git(workspace, {"diff", "--cached", "--quiet"}, {.answers = {kRestoreAbsentOrNo}});
    if (!staged) return failed(staged.error().message());
    // Staging can cancel out: a change that was staged and then undone in the file shows up in
    // status, yet after "add -A" the index equals HEAD. A commit would then fail for having
    // nothing to record.
    if (staged->code == 0) return {};
    auto committed = git::run_git_full_with_timeout(workspace, {"commit", "-m", "Saved your work before going back"},
                                                    kWriteDeadlineSeconds);
    if (!committed.success) return failed(committed.stderr_text);
    return {};
}

std::expected<StudioRestoreOutcome, StudioRestoreError> studio_restore_turn_inner(std::filesystem::path const& workspace,
                                                                                 std::string const& target_in) {
    // Held until the function returns, so the checks and the writes that depend on them fall under
    // one lock.
    HandoffMutex::Guard write = git::lock_repo_write(workspace);
    auto const check = git::check_work_tree(workspace);
    // A repository git refuses answers with git's own words and remedy.
    if (check.refused) return refuse(StudioRestoreError::repository_refused(*check.refused));
    if (check.failed) return refuse(StudioRestoreError::repository_refused(*check.failed));
    if (!check.inside) return refuse(StudioRestoreError::not_a_repo());
    if (!is_under_any_ravelthorn_root(workspace)) return refuse(StudioRestoreError::not_an_isolated_workspace());
    // Lying under a managed root is not enough; the workspace must also be a linked worktree, so a
    // repository's main checkout is refused.
    auto linked = is_linked_worktree(workspace);
    if (!linked) return refuse(StudioRestoreError::repository_refused(linked.error()));
    if (!*linked) return refuse(StudioRestoreError::not_an_isolated_workspace());
    // Committing in the middle of such an operation would mix the two; with MERGE_HEAD present,
    // for example, git would record the saved work as a merge.
    for (std::string name : {"MERGE_HEAD", "REBASE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
        auto pending = git::read_git_lookup(workspace, {"rev-parse", "--verify", "--quiet", name}, kRestoreAbsentOrNo);
        if (!pending) return restore_unanswered(pending.error());
        if (*pending && !(*pending)->empty())
            return refuse(StudioRestoreError::operation_in_progress(fmt::format("{} exists", name)));
    }
    // Conflicts can exist without any of those refs, for example after applying a stash, so the
    // index is asked as well.
    auto unmerged = git::read_git_text(workspace, {"ls-files", "--unmerged"});
    if (!unmerged) return restore_unanswered(unmerged.error());
    if (!unmerged->empty())
        return refuse(StudioRestoreError::operation_in_progress("the index contains unmerged entries"));
    std::string const target(trim(target_in));
    if (target.empty()) return refuse(StudioRestoreError::no_target_selected());
    // A checkpoint that looks like an option is never handed to git.
    if (git::looks_like_option(target))
        return refuse(StudioRestoreError::unknown_target("a checkpoint cannot begin with \"-\""));
    // git's own words for a revision that names no commit.
    auto resolved = git::read_git(workspace, {"rev-parse", "--verify", "--end-of-options", target + "^{commit}"},
                                  {.answers = {git::kNoSingleRevision}});
    if (!resolved) return restore_unanswered(resolved.error());
    if (resolved->code != 0 || resolved->text().empty())
        return refuse(StudioRestoreError::unknown_target(std::string(trim(resolved->err))));
    // From here on the resolved id is used and not the caller's text. A relative name such as
    // "HEAD~1" would mean a different commit once the snapshot has moved HEAD. The "^{commit}"
    // suffix has already turned an annotated tag into its commit.
    std::string const checkpoint = resolved->text();
    auto head = worktree::read_head_commit(workspace);
    if (!head) return restore_unanswered(head.error());
    if (!*head) return refuse(StudioRestoreError::unknown_target("this workspace has no commits yet"));
    // Only a commit in this workspace's own history is accepted, so a valid id from another branch
    // is refused here.
    auto ancestor = worktree::read_is_ancestor(workspace, checkpoint, "HEAD");
    if (!ancestor) return git_failed("check that checkpoint's history", ancestor.error().message());
    if (!*ancestor)
        return refuse(
            StudioRestoreError::unreachable_target(fmt::format("{} is not an ancestor of {}", checkpoint, **head)));
    // Read before the snapshot, so that a checkpoint without a readable tree is turned down while
    // the workspace is still unchanged.
    auto target_tree = read_tree_id(workspace, checkpoint);
    if (!target_tree) return restore_unanswered(target_tree.error());
    if (!*target_tree) return refuse(StudioRestoreError::unknown_target(fmt::format("{} has no tree", checkpoint)));
    if (auto saved = snapshot_dirty_tree(workspace); !saved) return std::unexpected(saved.error());
    // HEAD is read again because the snapshot may have added a commit. If its tree now equals the
    // checkpoint's, there is nothing to restore, but a snapshot commit made on the way remains.
    auto head_tree = read_tree_id(workspace, "HEAD");
    if (!head_tree) return git_failed("read this workspace's current files", head_tree.error().message());
    if (!*head_tree) return git_failed("read this workspace's current files", "HEAD has no tree");
    if (**head_tree == **target_tree) return refuse(StudioRestoreError::nothing_to_restore());
    // Sets index and files to the checkpoint without moving HEAD, so the next commit has the
    // current HEAD as its parent. With history A, B, C, going back to A adds D after C, and D has
    // A's tree.
    auto read = git::run_git_full_with_timeout(workspace, {"read-tree", "--reset", "-u", checkpoint},
                                               kWriteDeadlineSeconds);
    if (!read.success) return git_failed("put your files back", read.stderr_text);
    auto committed = git::run_git_full_with_timeout(
        workspace, {"commit", "-m", fmt::format("Went back to {}", checkpoint.substr(0, 8))}, kWriteDeadlineSeconds);
    if (!committed.success) return git_failed("record the restore", committed.stderr_text);
    // A successful commit does not prove the content, since a commit hook can change what is
    // recorded. Equal tree ids show that every tracked path and its content match the checkpoint.
    auto new_head = worktree::read_head_commit(workspace);
    if (!new_head) return git_failed("read the restored checkpoint", new_head.error().message());
    if (!*new_head) return git_failed("read the restored checkpoint", "HEAD did not resolve after the restore commit");
    auto new_tree = read_tree_id(workspace, **new_head);
    if (!new_tree) return git_failed("verify the restored files", new_tree.error().message());
    if (!*new_tree || **new_tree != **target_tree)
        return git_failed("verify the restored files", fmt::format("expected tree {}", **target_tree));
    return StudioRestoreOutcome{**new_head, checkpoint};
}

std::expected<StudioRestoreOutcome, StudioRestoreError> studio_restore_turn(AppState& state,
                                                                           std::string const& worktree_path,
                                                                           std::string const& target_sha) {
    // The guard is a local outside the try block, so it is still held while an exception is turned
    // into an error below.
    auto guard = acquire_worktree_lifecycle_guard(state);
    if (!guard) return git_failed("reserve this workspace", guard.error());
    try {
        return studio_restore_turn_inner(worktree_path, target_sha);
    } catch (std::exception const& e) {
        return git_failed("finish going back", e.what());
    }
}

}  // namespace ravel::worktree
