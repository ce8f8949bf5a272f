/*
 * Takes back one git action described by an undo token: a pull, merge, commit, switch, branch
 * creation or branch deletion. An undo takes the repository write lock, finishes an earlier
 * branch-creation undo that a crash cut short, checks that the repository still stands as the
 * token says, and only then changes anything. Moves of a branch back to its old commit run that
 * check again at the moment of the move. Undoing a branch creation may need two git steps, so it
 * writes a record first, and the recovery here reads that record to finish the job or leave the
 * branch alone.
 */
#include "git_write/undo.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"

#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git/users_hand.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_write/checkout_reads.h"
#include "git_write/interrupted_writes.h"
#include "handover/branch_move.h"
#include "json/members.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

// The answer of an undo that was made: HEAD and the branch after it, each
// left out where git gave no answer for it (the result's raw says why).
git::GitOpResult undone(std::filesystem::path const& checkout, std::string message, bool with_head) {
    git::GitOpResult result{std::move(message), std::nullopt, std::nullopt, std::nullopt};
    std::vector<std::string> unread;
    // Asked for after a pull, merge or commit undo, where the branch tip moved. A failed read here
    // does not fail the undo, since the change is already made by then.
    if (with_head) {
        auto head = git::read_head_commit(checkout);
        if (head) result.new_sha = *head;
        else unread.push_back(head.error().message());
    }
    auto branch = git::read_checked_out_branch(checkout);
    if (branch) result.branch = *branch;
    else unread.push_back(branch.error().message());
    if (!unread.empty()) result.raw = fmt::format("{}", fmt::join(unread, "; "));
    return result;
}

// The record is written and looked up under this one kind, so a record left under a different
// string would not be found by the recovery run in undo_git_op.
constexpr std::string_view kUndoCreateIntent = "undoCreateBranch";

// The switch back comes before the removal because git does not delete a branch that is checked
// out. If the switch fails, the function returns early and the branch stays.
std::expected<git::GitOpResult, GitOpError> undo_create_branch(std::filesystem::path const& checkout,
                                                               git::UndoToken const& t) {
    // Switching back and deleting the branch are two git steps: recorded
    // first, so a crash between them does not leave the branch behind.
    std::optional<git::WriteIntent> intent;
    auto const branch_now = git::read_checked_out_branch(checkout);
    if (!branch_now) return git::refuse_unanswered(branch_now.error());
    // True where a switch step is still to come. With prev_branch "main" and the checkout on
    // "topic" it is true; with the checkout already on "main" it is false, and the removal is the
    // one step left, so no record is needed. Without a prev_branch, a non-empty prev_sha is
    // enough, as the detaching switch below then runs in any case.
    bool const switches_back = t.prev_branch ? *branch_now != t.prev_branch : !t.prev_sha.empty();
    // Both the name and the commit must be known, since the recovery gives an error for a record
    // that lacks either.
    if (t.branch_name && t.branch_sha && switches_back) {
        // recover_interrupted_branch_creation_undo reads these members back by the same keys, so a
        // key changed here must change there too.
        auto begun = git::WriteIntent::begin(kUndoCreateIntent, checkout,
                                             {{"branch", *t.branch_name},
                                              {"branchSha", *t.branch_sha},
                                              {"prevBranch", git::intent_value(t.prev_branch)},
                                              {"prevHead", t.prev_sha}});
        if (!begun) return std::unexpected(std::move(begun.error()));
        // Held in the outer optional, so that the record object lives past this block and through
        // both git steps.
        intent.emplace(std::move(*begun));
    }
    if (t.prev_branch) {
        if (*branch_now != t.prev_branch) {
            auto sw = git::run_git_full(checkout, {"switch", *t.prev_branch});
            if (!sw.success)
                return op_error(GitErrorKind::Unknown,
                                fmt::format("Couldn't switch back to branch \"{}\".", *t.prev_branch), sw.stderr_text);
        }
    } else if (!t.prev_sha.empty()) {
        auto sw = git::run_git_full(checkout, {"switch", "--detach", t.prev_sha});
        if (!sw.success)
            return op_error(GitErrorKind::Unknown, "Couldn't restore the previous detached checkout.", sw.stderr_text);
    }
    if (t.branch_name) {
        auto const tip = git::read_object_id(checkout, *t.branch_name, "commit");
        if (!tip)
            return op_error(GitErrorKind::Unknown,
                            fmt::format("Git gave no answer when asked where branch \"{}\" is, so it was not deleted.",
                                        *t.branch_name),
                            tip.error().message());
        // A branch that no longer exists reads as "" and so differs from the recorded commit,
        // which ends in the same refusal as a branch that moved. The switch back has already
        // happened by now, so a refusal leaves the checkout on the previous branch.
        if (!t.branch_sha || *t.branch_sha != tip->value_or(""))
            return std::unexpected(unsafe_undo(fmt::format(
                "Branch \"{}\" has changed since it was created, so it was not deleted.", *t.branch_name)));
        // Deleted only from the commit just proven: a commit made on it since stays.
        auto const kept = remove_branch_left_behind(checkout, *t.branch_name, *t.branch_sha);
        // Three answers are told apart: an error, a reason why the branch was kept, and an empty
        // value. Only the empty value means the branch is gone, so the first two both end as a
        // failure with their text in the details.
        if (!kept || *kept)
            return op_error(GitErrorKind::Unknown, "Couldn't undo creating the branch.", kept ? **kept : kept.error());
    }
    return undone(checkout, "Undone.", false);
}

// The undo of a commit, merge or pull: the branch the token names (or, for a
// token without one, what HEAD names now) moves from the token's commit back
// to its previous one, proven under the checkout's HEAD lock with the
// context check, by compare-and-swap. A commit the user made meanwhile, a
// switch, or a file saved since that the undo would replace stops it with
// the context check's words, and the checkout keeps what the user did.
std::expected<void, GitOpError> undo_branch_move(std::filesystem::path const& checkout, git::UndoToken const& t,
                                                 handover::CheckoutFollows follows) {
    auto const named = git::read_checked_out_branch(checkout);
    // The failed read matters only for a token without a branch; otherwise the token's own branch
    // is used and the read is not needed.
    if (!t.expected_branch && !named) return git::refuse_unanswered(named.error());
    auto const branch = t.expected_branch ? t.expected_branch : *named;
    // expected_sha is dereferenced without a test here, which relies on undo_git_op having run
    // verify_undo_context first, as that refuses a token without one. The check passed along
    // blocks on uncommitted files, for a commit's undo as well.
    auto moved = handover::move_checked_out_branch(checkout, {branch, *t.expected_sha, t.prev_sha, follows},
                                                   [&] { return verify_undo_context(checkout, t, true); });
    if (moved) return {};
    auto const& stop = moved.error();
    using Stop = handover::BranchMoveStop;
    switch (stop.stop) {
        case Stop::Refused:
        case Stop::Busy: return std::unexpected(stop.error);
        case Stop::BranchMoved: break;
        // The branch is read again only to choose the right words. If the token says "main" and
        // the checkout is now on "topic", the message names the branch; if it is still on "main",
        // or no branch was known at all, the final message about new commits is used.
        case Stop::CheckoutMoved: {
            if (!branch) break;
            auto const now = git::read_checked_out_branch(checkout);
            if (!now) return git::refuse_unanswered(now.error());
            if (*now != branch)
                return std::unexpected(unsafe_undo(
                    fmt::format("The checkout is no longer on branch \"{}\", so Undo was not run.", *branch)));
            break;
        }
        case Stop::FilesChanged: {
            GitOpError e =
                unsafe_undo("There are new uncommitted files. Commit or discard them before undoing this Git action.");
            attach_uncommitted_files(e, checkout);
            return std::unexpected(std::move(e));
        }
        case Stop::NotRestored:
            return op_error(GitErrorKind::Unknown,
                            "The checkout changed while Undo ran, and it could not be fully restored. Review the "
                            "repository before continuing.",
                            stop.error.raw);
    }
    return std::unexpected(unsafe_undo("New commits were created after this action, so Undo was not run."));
}

}  // namespace

// Goes through the states a crash can leave, and deletes the branch only after the checkout, the
// branch tip and the other worktrees have all been ruled out as reasons to keep it. An error
// return means a question went unanswered, while each logged ending counts as settled, even where
// the branch is kept.
std::expected<git::RecoveryOutcome, std::string> recover_interrupted_branch_creation_undo(
    git::PendingIntent const& intent) {
    std::filesystem::path const& checkout = intent.repository;
    auto const name = json::text_member(intent.details, "branch");
    auto const sha = json::text_member(intent.details, "branchSha");
    if (!name || !sha) return std::unexpected(std::string("the record names no branch"));
    if (auto early = git::early_recovery_outcome(checkout)) return *early;
    std::string const what = fmt::format("the undo of the creation of branch {} in {}", *name, path_text(checkout));
    // Logs one ending and settles the record. The last argument is true where the branch stays, so
    // that those endings are logged as warnings.
    auto const told = [&](std::string cut, std::string since, std::string ended, bool warn) {
        git::log_recovery("[git]", {what, std::move(cut), std::move(since), std::move(ended)}, warn);
        return git::RecoveryOutcome::Settled;
    };
    // Back where the branch was created from: the undo is finished by
    // deleting the branch, as long as it holds only what was created.
    // A read git gave no answer for keeps the record for a later start.
    auto const at = checkout_is_at(checkout, json::text_member(intent.details, "prevBranch"),
                                   json::text_member(intent.details, "prevHead").value_or(""));
    if (!at) return std::unexpected(at.error().message());
    // For example, the record says the branch was created from "main" but the checkout is on
    // another branch. Deleting is then no longer the plain second half of the undo, so the branch
    // is kept.
    if (!*at)
        return told("was cut short", "the checkout is not where the branch was created from",
                    fmt::format("the branch {} is left as it stands", *name), true);
    auto const tip = git::exact_local_branch_sha(checkout, *name);
    if (!tip) return std::unexpected(tip.error().message());
    // No tip means the branch is already gone: the crash came after the removal, and there is
    // nothing left to do.
    if (!*tip) return told("was cut short once the branch was removed", {}, "it is whole", false);
    if (*tip != *sha)
        return told("was cut short", fmt::format("the branch {} has moved on since (to {})", *name, **tip),
                    "it is left where the user moved it", true);
    // Another worktree may have checked the branch out since the crash, and deleting it would take
    // the branch from under that worktree.
    auto const holder = git::read_branch_worktree_holder(checkout, *name);
    if (!holder) return std::unexpected(holder.error().message());
    if (*holder)
        return told("was cut short", fmt::format("the branch {} is checked out in {} since", *name, **holder),
                    "it is left as it stands", true);
    auto const kept = remove_branch_left_behind(checkout, *name, *sha);
    if (!kept) return std::unexpected(kept.error());
    if (*kept) return told("was cut short before the branch was removed", {}, fmt::format("the branch is kept: {}", **kept), true);
    return told("was cut short before the branch was removed", {}, fmt::format("it is finished: the branch {} is removed", *name),
                false);
}

GitOpError unsafe_undo(std::string message, std::vector<std::string> files) {
    GitOpError e = GitOpError::make(GitErrorKind::UnsafeUndo, std::move(message));
    e.files = std::move(files);
    return e;
}

// Only reads, so it can be run more than once: undo_git_op calls it up front and undo_branch_move
// hands it on to be run with the move. The commit is compared before the branch, so where both
// have changed the message speaks of new commits.
std::expected<void, GitOpError> verify_undo_context(std::filesystem::path const& checkout, git::UndoToken const& t,
                                                    bool dirty_blocks) {
    if (!t.expected_sha)
        return std::unexpected(
            unsafe_undo("This Undo action is no longer current. Review the repository before changing history."));
    auto const head = git::read_head_commit(checkout);
    if (!head) return git::refuse_unanswered(head.error());
    // A HEAD without a commit reads as "" and is refused like one that moved.
    if (head->value_or("") != *t.expected_sha)
        return std::unexpected(unsafe_undo("New commits were created after this action, so Undo was not run."));
    // A token without a branch is held to the commit alone.
    if (t.expected_branch) {
        auto const branch = git::read_checked_out_branch(checkout);
        if (!branch) return git::refuse_unanswered(branch.error());
        if (*branch != t.expected_branch)
            return std::unexpected(unsafe_undo(
                fmt::format("The checkout is no longer on branch \"{}\", so Undo was not run.", *t.expected_branch)));
    }
    if (dirty_blocks) {
        // A status that cannot be read must not pass for a clean checkout:
        // the hard reset that follows would destroy uncommitted work.
        auto dirty = uncommitted_files(checkout);
        if (!dirty) return std::unexpected(dirty.error());
        if (!dirty->empty())
            return std::unexpected(unsafe_undo(
                "There are new uncommitted files. Commit or discard them before undoing this Git action.",
                std::move(*dirty)));
    }
    return {};
}

// The write lock is taken first and kept until return, so the recovery, the checks and the undo
// itself all run under it.
std::expected<git::GitOpResult, GitOpError> undo_git_op(std::filesystem::path const& checkout, git::UndoToken const& t) {
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    // Runs before the context check because it may delete a branch, and the check should judge the
    // repository as it stands after that.
    git::recover_interrupted_intents(kUndoCreateIntent, checkout, recover_interrupted_branch_creation_undo);
    if (!t.undoable) return op_error(GitErrorKind::Unknown, "This action can't be undone.");
    // The code for deleteBranch at the end has no test of its own, so an op missing from this list
    // must be stopped here or it would be handled as a branch to restore. An op added here needs
    // its own block above that end.
    bool const known = t.op == "pull" || t.op == "merge" || t.op == "commit" || t.op == "switch" ||
                       t.op == "createBranch" || t.op == "deleteBranch";
    if (!known) return op_error(GitErrorKind::Unknown, "Don't know how to undo that.", t.op);
    // Restoring a deleted branch only adds a ref and touches no files, so uncommitted files do not
    // block it.
    if (auto ok = verify_undo_context(checkout, t, t.op != "deleteBranch"); !ok) return std::unexpected(ok.error());

    if (t.op == "pull" || t.op == "merge") {
        if (t.prev_sha.empty()) return op_error(GitErrorKind::Unknown, "Nothing to undo.");
        // The index and files go back with the branch, which is why uncommitted files must block
        // this undo.
        auto moved = undo_branch_move(checkout, t, handover::CheckoutFollows::IndexAndFiles);
        if (!moved) return std::unexpected(moved.error());
        return undone(checkout, "Undone — back to where you were.", true);
    }
    if (t.op == "commit") {
        // A first commit has no parent, so there is no earlier commit to move the branch to.
        if (t.prev_sha.empty())
            return std::unexpected(unsafe_undo("The first commit cannot be safely undone from this action."));
        // Only the branch moves. The index and files stay as they are, so the changes of the
        // undone commit show up again as uncommitted.
        auto moved = undo_branch_move(checkout, t, handover::CheckoutFollows::Nothing);
        if (!moved) return std::unexpected(moved.error());
        return undone(checkout, "Commit undone — your file changes are kept.", true);
    }
    if (t.op == "switch") {
        if (!t.prev_branch) return op_error(GitErrorKind::Unknown, "Nothing to switch back to.");
        // A single git step, so unlike the undo of a branch creation it needs no record for a
        // crash.
        auto sw = git::run_git_full(checkout, {"switch", *t.prev_branch});
        if (!sw.success) return op_error(GitErrorKind::Unknown, "Couldn't switch back.", sw.stderr_text);
        return git::GitOpResult{fmt::format("Switched back to \"{}\".", *t.prev_branch), std::nullopt, std::nullopt,
                                t.prev_branch};
    }
    if (t.op == "createBranch") return undo_create_branch(checkout, t);
    // deleteBranch
    if (!t.branch_name) return op_error(GitErrorKind::Unknown, "Nothing to restore.");
    if (t.prev_sha.empty()) return op_error(GitErrorKind::Unknown, "Couldn't restore the branch.");
    // For this op prev_sha is the commit the branch is recreated at. Without a force flag, git
    // refuses a name that exists, so a branch made under the same name since is not overwritten.
    auto restored = git::run_git_full(checkout, {"branch", *t.branch_name, t.prev_sha});
    if (!restored.success) return op_error(GitErrorKind::Unknown, "Couldn't restore the branch.", restored.stderr_text);
    return undone(checkout, fmt::format("Restored branch \"{}\".", *t.branch_name), false);
}

}  // namespace ravel::git_write
