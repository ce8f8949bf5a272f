#include "worktree/studio_restore.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/index_snapshot.h"
#include "git/repository_locks.h"
#include "git/repository_check.h"
#include "worktree/worktree_roots.h"

namespace ravel::worktree {

namespace {

constexpr std::uint64_t kWriteDeadlineSeconds = 120;

std::unexpected<StudioRestoreError> refuse(StudioRestoreError error) { return std::unexpected(std::move(error)); }

std::unexpected<StudioRestoreError> git_failed(std::string action, std::string detail) {
    return std::unexpected(StudioRestoreError::git_failed(std::move(action), std::move(detail)));
}

// The tree id of a revision, or nothing.
std::optional<std::string> tree_of(std::filesystem::path const& workspace, std::string const& revision) {
    return git::run_git(workspace, {"rev-parse", "--verify", "--end-of-options", revision + "^{tree}"});
}

}  // namespace

std::expected<void, StudioRestoreError> snapshot_dirty_tree(std::filesystem::path const& workspace) {
    auto status = git::run_git_full(workspace, {"status", "--porcelain=v1", "--untracked-files=all"});
    if (!status.success) return git_failed("check for unsaved work", status.stderr_text);
    if (status.stdout_text.empty()) return {};
    auto index_tree = git::run_git(workspace, {"write-tree"});
    // After a failed add or commit the index is put back as it was: the file
    // itself, whose flags (skip-worktree, assume-unchanged, intent-to-add)
    // are more than its tree says.
    std::optional<git::IndexSnapshot> saved;
    if (index_tree)
        if (auto captured = git::IndexSnapshot::capture(workspace)) saved = std::move(*captured);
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
    if (git::run_git_full(workspace, {"diff", "--cached", "--quiet"}).success) return {};
    auto committed = git::run_git_full_with_timeout(workspace, {"commit", "-m", "Saved your work before going back"},
                                                    kWriteDeadlineSeconds);
    if (!committed.success) return failed(committed.stderr_text);
    return {};
}

std::expected<StudioRestoreOutcome, StudioRestoreError> studio_restore_turn_inner(std::filesystem::path const& workspace,
                                                                                 std::string const& target_in) {
    HandoffMutex::Guard write = git::lock_repo_write(workspace);
    auto const check = git::check_work_tree(workspace);
    // A repository git refuses answers with git's own words and remedy.
    if (check.refused) return refuse(StudioRestoreError::repository_refused(*check.refused));
    if (check.failed) return refuse(StudioRestoreError::repository_refused(*check.failed));
    if (!check.inside) return refuse(StudioRestoreError::not_a_repo());
    if (!is_under_any_ravelthorn_root(workspace)) return refuse(StudioRestoreError::not_an_isolated_workspace());
    auto git_dir = git::run_git(workspace, {"rev-parse", "--git-dir"});
    auto common_dir = git::run_git(workspace, {"rev-parse", "--git-common-dir"});
    if (!git_dir || !common_dir || *git_dir == *common_dir)
        return refuse(StudioRestoreError::not_an_isolated_workspace());
    for (std::string name : {"MERGE_HEAD", "REBASE_HEAD", "CHERRY_PICK_HEAD", "REVERT_HEAD"}) {
        auto pending = git::run_git_full(workspace, {"rev-parse", "--verify", "--quiet", name});
        if (pending.success && !pending.stdout_text.empty())
            return refuse(StudioRestoreError::operation_in_progress(fmt::format("{} exists", name)));
    }
    auto unmerged = git::run_git_full(workspace, {"ls-files", "--unmerged"});
    if (unmerged.success && !unmerged.stdout_text.empty())
        return refuse(StudioRestoreError::operation_in_progress("the index contains unmerged entries"));
    std::string const target(trim(target_in));
    if (target.empty()) return refuse(StudioRestoreError::no_target_selected());
    // A checkpoint that looks like an option is never handed to git.
    if (git::looks_like_option(target))
        return refuse(StudioRestoreError::unknown_target("a checkpoint cannot begin with \"-\""));
    auto resolved = git::run_git_full(workspace, {"rev-parse", "--verify", "--end-of-options", target + "^{commit}"});
    if (!resolved.success || resolved.stdout_text.empty())
        return refuse(StudioRestoreError::unknown_target(resolved.stderr_text));
    std::string const checkpoint = resolved.stdout_text;
    auto head = git::run_git(workspace, {"rev-parse", "HEAD"});
    if (!head) return refuse(StudioRestoreError::unknown_target("this workspace has no commits yet"));
    auto ancestor = git::run_git_full(workspace, {"merge-base", "--is-ancestor", checkpoint, "HEAD"});
    if (!ancestor.success) {
        if (ancestor.exit_code && *ancestor.exit_code == 1)
            return refuse(StudioRestoreError::unreachable_target(
                fmt::format("{} is not an ancestor of {}", checkpoint, *head)));
        return git_failed("check that checkpoint's history", ancestor.stderr_text);
    }
    auto target_tree = tree_of(workspace, checkpoint);
    if (!target_tree) return refuse(StudioRestoreError::unknown_target(fmt::format("{} has no tree", checkpoint)));
    if (auto saved = snapshot_dirty_tree(workspace); !saved) return std::unexpected(saved.error());
    auto head_tree = tree_of(workspace, "HEAD");
    if (!head_tree) return git_failed("read this workspace's current files", "HEAD has no tree");
    if (*head_tree == *target_tree) return refuse(StudioRestoreError::nothing_to_restore());
    auto read = git::run_git_full_with_timeout(workspace, {"read-tree", "--reset", "-u", checkpoint},
                                               kWriteDeadlineSeconds);
    if (!read.success) return git_failed("put your files back", read.stderr_text);
    auto committed = git::run_git_full_with_timeout(
        workspace, {"commit", "-m", fmt::format("Went back to {}", checkpoint.substr(0, 8))}, kWriteDeadlineSeconds);
    if (!committed.success) return git_failed("record the restore", committed.stderr_text);
    auto new_head = git::run_git(workspace, {"rev-parse", "HEAD"});
    if (!new_head) return git_failed("read the restored checkpoint", "HEAD did not resolve after the restore commit");
    auto new_tree = tree_of(workspace, *new_head);
    if (!new_tree || *new_tree != *target_tree)
        return git_failed("verify the restored files", fmt::format("expected tree {}", *target_tree));
    return StudioRestoreOutcome{*new_head, checkpoint};
}

std::expected<StudioRestoreOutcome, StudioRestoreError> studio_restore_turn(AppState& state,
                                                                           std::string const& worktree_path,
                                                                           std::string const& target_sha) {
    auto guard = acquire_worktree_lifecycle_guard(state);
    if (!guard) return git_failed("reserve this workspace", guard.error());
    try {
        return studio_restore_turn_inner(worktree_path, target_sha);
    } catch (std::exception const& e) {
        return git_failed("finish going back", e.what());
    }
}

}  // namespace ravel::worktree
