/*
 * Reports what deleting a local branch would lose, then deletes it only if the state the user saw
 * still holds. delete_branch_preview returns the commit ids of the branch and of HEAD, which a
 * caller can hand back to delete_branch as expected_tip and expected_target. Each function takes
 * the write lock for itself and nothing holds it between them, so delete_branch repeats its checks
 * from fresh reads. Once git has run, its report is parsed for the commit it deleted and compared
 * with the checked tip.
 */
#include "git_write/branch_deletion.h"

#include <charconv>

#include <fmt/format.h>

#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git/write_runners.h"

namespace ravel::git_write {

namespace {

using git::GitErrorKind;

// The branch git no longer finds: the same words as every other branch
// that is gone, with git's report as raw.
std::unexpected<git::GitOpError> branch_no_longer_there(std::string const& name, std::string raw) {
    // For a branch that vanishes between the checks and git's own run; git::branch_gone covers the
    // earlier case, where there is no git output to attach.
    return git::op_error(GitErrorKind::BranchNotFound, fmt::format("Branch \"{}\" no longer exists.", name),
                         std::move(raw));
}

// The commit git names in its report of a deletion ("(was <id>)").
std::optional<std::string> deleted_commit(std::string_view report) {
    auto const open = report.rfind("(was ");
    if (open == std::string_view::npos) return std::nullopt;
    auto id = report.substr(open + 5);
    id = id.substr(0, id.find(')'));
    // Only 40 or 64 lowercase hex digits count as an id. Anything else gives none, and
    // delete_branch then has nothing to compare and lets the deletion stand.
    if ((id.size() != 40 && id.size() != 64) || id.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return std::nullopt;
    return std::string(id);
}

}  // namespace

std::expected<DeletePreview, git::GitOpError> delete_branch_preview(std::filesystem::path const& checkout,
                                                                    std::string const& name) {
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    auto branch_sha = git::exact_local_branch_sha(checkout, name);
    if (!branch_sha) return git::refuse_unanswered(branch_sha.error());
    if (!*branch_sha) return git::branch_gone(name);
    DeletePreview preview;
    preview.branch_sha = **branch_sha;
    auto target_branch = git::read_checked_out_branch(checkout);
    if (!target_branch) return git::refuse_unanswered(target_branch.error());
    preview.target_branch = std::move(*target_branch);
    // On a detached HEAD target_branch is none, so no branch counts as current.
    preview.is_current = preview.target_branch && *preview.target_branch == name;
    // Protection is only reported here, whereas delete_branch refuses because of it.
    auto reason = git::read_protected_branch_reason(checkout, name);
    if (!reason) return git::refuse_unanswered(reason.error());
    preview.protection_reason = std::move(*reason);
    preview.is_protected = preview.protection_reason.has_value();
    auto target_sha = git::read_head_commit(checkout);
    if (!target_sha) return git::refuse_unanswered(target_sha.error());
    if (!*target_sha)
        return git::op_error(GitErrorKind::DetachedHead, "The current checkout has no commit to compare against.");
    preview.target_sha = **target_sha;
    // Counts the commits reachable from the branch but not from HEAD: three that HEAD lacks give 3
    // and is_merged false, while 0 means HEAD already contains the tip. The range uses the ids
    // read above, so the count fits the returned branch_sha and target_sha even if a ref moves
    // meanwhile.
    auto counted =
        git::read_git_text(checkout, {"rev-list", "--count", fmt::format("{}..{}", preview.target_sha, preview.branch_sha)});
    // A failed read and output that is not a count both end as none; only the failed read has an
    // error text to pass on.
    auto count = counted ? git::parse_u32_count(*counted) : std::nullopt;
    if (!count)
        return git::op_error(GitErrorKind::Unknown, "Couldn't determine whether the branch is merged.",
                             counted ? std::string() : counted.error().message());
    preview.unmerged_commits = *count;
    preview.is_merged = *count == 0;
    preview.checkout_path = checkout.native();
    return preview;
}

std::expected<git::GitOpResult, git::GitOpError> delete_branch(std::filesystem::path const& checkout,
                                                               std::string const& name, bool force,
                                                               std::optional<std::string> const& expected_tip,
                                                               std::optional<std::string> const& expected_target) {
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    // The one read of the branch's tip every check and git's report are
    // held to: a commit that lands on it after this read is put back.
    auto tip = git::exact_local_branch_sha(checkout, name);
    if (!tip) return git::refuse_unanswered(tip.error());
    if (!*tip) return git::branch_gone(name);
    std::string const deleted_sha = **tip;
    auto current = git::read_checked_out_branch(checkout);
    if (!current) return git::refuse_unanswered(current.error());
    if (*current == name)
        return git::op_error(GitErrorKind::ProtectedBranch,
                             "This branch is currently checked out. Switch to another branch first.");
    auto reason = git::read_protected_branch_reason(checkout, name);
    if (!reason) return git::refuse_unanswered(reason.error());
    if (*reason) return git::op_error(GitErrorKind::ProtectedBranch, **reason);
    // With -D git no longer refuses unmerged commits, so the caller must name the tip whose loss
    // was confirmed.
    if (force && !expected_tip)
        return git::op_error(GitErrorKind::StalePreview,
                             "Refresh the deletion preview before permanently deleting unmerged commits.");
    if (expected_tip && *expected_tip != deleted_sha)
        return git::op_error(
            GitErrorKind::StalePreview,
            fmt::format("Branch \"{}\" received new commits after the preview. Refresh and confirm again.", name));
    auto head = git::read_head_commit(checkout);
    if (!head) return git::refuse_unanswered(head.error());
    // A HEAD without a commit compares as empty text, so an expected commit id is then refused as
    // stale.
    if (expected_target && *expected_target != head->value_or(""))
        return git::op_error(GitErrorKind::StalePreview,
                             "The current checkout changed after the deletion preview. Refresh and confirm again.");
    // git deletes the branch at the commit it finds when it runs, and says
    // which one (in full with this abbreviation length, in the words read
    // back below).
    auto run = git::run_git_full_c_locale(checkout, {"-c", "core.abbrev=40", "branch", force ? "-D" : "-d", "--", name});
    if (!run.success) {
        if (run.stderr_text.find("not fully merged") != std::string::npos)
            return git::op_error(GitErrorKind::UnmergedBranch,
                                 "This branch has commits that are not merged into the current branch. Deleting it "
                                 "would lose that branch history.",
                                 run.stderr_text);
        if (run.stderr_text.find("not found") != std::string::npos) return branch_no_longer_there(name, run.stderr_text);
        return git::op_error(GitErrorKind::Unknown, fmt::format("Couldn't delete \"{}\".", name), run.stderr_text);
    }
    // A branch that moved after the checks is put back where git found it.
    if (auto was = deleted_commit(run.stdout_text); was && *was != deleted_sha) {
        // Deleting a branch removes the ref, not its commits, so the reported id can still be
        // pointed at. If this fails, the message names the id because the user needs it to restore
        // the branch by hand.
        auto back = git::run_git_full(checkout, {"update-ref", "refs/heads/" + name, *was, ""});
        if (!back.success)
            return git::op_error(GitErrorKind::Unknown,
                                 fmt::format("Branch \"{}\" received new commits after the preview and was deleted at "
                                             "them; it could not be put back. Restore it at {} before continuing.",
                                             name, *was),
                                 back.stderr_text);
        // Still an error after the branch is back: the requested deletion did not take effect, and
        // the tip the user confirmed is out of date.
        return git::op_error(
            GitErrorKind::StalePreview,
            fmt::format("Branch \"{}\" received new commits after the preview. Refresh and confirm again.", name),
            fmt::format("git deleted it at {}, not at the reviewed {}; it was put back", *was, deleted_sha));
    }
    // The branch is gone: what the answer says of the checkout after it is
    // read, or left out where git gave no answer.
    git::GitOpResult result;
    result.message = fmt::format("Deleted branch \"{}\".", name);
    auto after = git::read_checked_out_branch(checkout);
    auto head_after = git::read_head_commit(checkout);
    result.branch = after.value_or(std::nullopt);
    // The deleted tip is stored twice, as the commit before and as the branch's own, since the ref
    // that held it is gone.
    result.undo = git::UndoToken{"deleteBranch",  std::nullopt,  deleted_sha, name, true, result.branch,
                                 head_after.value_or(std::nullopt), deleted_sha};
    if (!after || !head_after)
        result.raw = (!after ? after.error() : head_after.error()).message();
    return result;
}

}  // namespace ravel::git_write
