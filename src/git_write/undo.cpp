#include "git_write/undo.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"

#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_write/interrupted_writes.h"
#include "handover/branch_move.h"
#include "json/members.h"

namespace ravel::git_write {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;

namespace {

std::string read_head(std::filesystem::path const& checkout) {
    return git::run_git(checkout, {"rev-parse", "HEAD"}).value_or("");
}
std::optional<std::string> read_branch(std::filesystem::path const& checkout) {
    return git::checked_out_branch(checkout);
}

constexpr std::string_view kUndoCreateIntent = "undoCreateBranch";

std::expected<git::GitOpResult, GitOpError> undo_create_branch(std::filesystem::path const& checkout,
                                                               git::UndoToken const& t) {
    // Switching back and deleting the branch are two git steps: recorded
    // first, so a crash between them does not leave the branch behind.
    std::optional<git::WriteIntent> intent;
    bool const switches_back = t.prev_branch ? read_branch(checkout) != t.prev_branch : !t.prev_sha.empty();
    if (t.branch_name && t.branch_sha && switches_back) {
        auto begun = git::WriteIntent::begin(kUndoCreateIntent, checkout,
                                             {{"branch", *t.branch_name},
                                              {"branchSha", *t.branch_sha},
                                              {"prevBranch", git::intent_value(t.prev_branch)},
                                              {"prevHead", t.prev_sha}});
        if (!begun) return std::unexpected(std::move(begun.error()));
        intent.emplace(std::move(*begun));
    }
    if (t.prev_branch) {
        if (read_branch(checkout) != t.prev_branch) {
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
        std::string tip = git::run_git(checkout, {"rev-parse", *t.branch_name}).value_or("");
        if (!t.branch_sha || *t.branch_sha != tip)
            return std::unexpected(unsafe_undo(fmt::format(
                "Branch \"{}\" has changed since it was created, so it was not deleted.", *t.branch_name)));
        // Deleted only from the commit just proven: a commit made on it since stays.
        if (auto kept = remove_branch_left_behind(checkout, *t.branch_name, *t.branch_sha))
            return op_error(GitErrorKind::Unknown, "Couldn't undo creating the branch.", *kept);
    }
    return git::GitOpResult{"Undone.", std::nullopt, std::nullopt, read_branch(checkout)};
}

// The undo of a commit, merge or pull: the branch the token names (or, for a
// token without one, what HEAD names now) moves from the token's commit back
// to its previous one, proven under the checkout's HEAD lock with the
// context check, by compare-and-swap. A commit the user made meanwhile, a
// switch, or a file saved since that the undo would replace stops it with
// the context check's words, and the checkout keeps what the user did.
std::expected<void, GitOpError> undo_branch_move(std::filesystem::path const& checkout, git::UndoToken const& t,
                                                 handover::CheckoutFollows follows) {
    auto const branch = t.expected_branch ? t.expected_branch : read_branch(checkout);
    auto moved = handover::move_checked_out_branch(checkout, {branch, *t.expected_sha, t.prev_sha, follows},
                                                   [&] { return verify_undo_context(checkout, t, true); });
    if (moved) return {};
    auto const& stop = moved.error();
    using Stop = handover::BranchMoveStop;
    switch (stop.stop) {
        case Stop::Refused:
        case Stop::Busy: return std::unexpected(stop.error);
        case Stop::BranchMoved: break;
        case Stop::CheckoutMoved:
            if (branch && read_branch(checkout) != branch)
                return std::unexpected(unsafe_undo(
                    fmt::format("The checkout is no longer on branch \"{}\", so Undo was not run.", *branch)));
            break;
        case Stop::FilesChanged: {
            auto dirty = git::dirty_files_checked(checkout);
            return std::unexpected(unsafe_undo(
                "There are new uncommitted files. Commit or discard them before undoing this Git action.",
                dirty ? std::move(*dirty) : std::vector<std::string>{}));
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

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_branch_creation_undo(
    git::PendingIntent const& intent) {
    std::filesystem::path const& checkout = intent.repository;
    auto const name = json::text_member(intent.details, "branch");
    auto const sha = json::text_member(intent.details, "branchSha");
    if (!name || !sha) return std::unexpected(std::string("the record names no branch"));
    if (auto early = git::early_recovery_outcome(checkout)) return *early;
    // Back where the branch was created from: the undo is finished by
    // deleting the branch, as long as it holds only what was created.
    if (!checkout_is_at(checkout, json::text_member(intent.details, "prevBranch"),
                        json::text_member(intent.details, "prevHead").value_or("")))
        return git::RecoveryOutcome::Settled;
    if (git::exact_local_branch_sha(checkout, *name) != *sha) return git::RecoveryOutcome::Settled;
    if (auto holder = git::branch_worktree_holder(checkout, *name)) return git::RecoveryOutcome::Settled;
    if (auto kept = remove_branch_left_behind(checkout, *name, *sha))
        spdlog::warn("[git] an interrupted undo of branch {} in {}: {}", *name, path_text(checkout), *kept);
    return git::RecoveryOutcome::Settled;
}

GitOpError unsafe_undo(std::string message, std::vector<std::string> files) {
    GitOpError e = GitOpError::make(GitErrorKind::UnsafeUndo, std::move(message));
    e.files = std::move(files);
    return e;
}

std::expected<void, GitOpError> verify_undo_context(std::filesystem::path const& checkout, git::UndoToken const& t,
                                                    bool dirty_blocks) {
    if (!t.expected_sha)
        return std::unexpected(
            unsafe_undo("This Undo action is no longer current. Review the repository before changing history."));
    if (read_head(checkout) != *t.expected_sha)
        return std::unexpected(unsafe_undo("New commits were created after this action, so Undo was not run."));
    if (t.expected_branch && read_branch(checkout) != t.expected_branch)
        return std::unexpected(unsafe_undo(
            fmt::format("The checkout is no longer on branch \"{}\", so Undo was not run.", *t.expected_branch)));
    if (dirty_blocks) {
        // A status that cannot be read must not pass for a clean checkout:
        // the hard reset that follows would destroy uncommitted work.
        auto dirty = git::dirty_files_checked(checkout);
        if (!dirty) return std::unexpected(dirty.error());
        if (!dirty->empty())
            return std::unexpected(unsafe_undo(
                "There are new uncommitted files. Commit or discard them before undoing this Git action.",
                std::move(*dirty)));
    }
    return {};
}

std::expected<git::GitOpResult, GitOpError> undo_git_op(std::filesystem::path const& checkout, git::UndoToken const& t) {
    auto write = git::lock_repo_write(checkout);
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    git::recover_interrupted_intents(kUndoCreateIntent, checkout, recover_interrupted_branch_creation_undo);
    if (!t.undoable) return op_error(GitErrorKind::Unknown, "This action can't be undone.");
    bool const known = t.op == "pull" || t.op == "merge" || t.op == "commit" || t.op == "switch" ||
                       t.op == "createBranch" || t.op == "deleteBranch";
    if (!known) return op_error(GitErrorKind::Unknown, "Don't know how to undo that.", t.op);
    if (auto ok = verify_undo_context(checkout, t, t.op != "deleteBranch"); !ok) return std::unexpected(ok.error());

    if (t.op == "pull" || t.op == "merge") {
        if (t.prev_sha.empty()) return op_error(GitErrorKind::Unknown, "Nothing to undo.");
        auto moved = undo_branch_move(checkout, t, handover::CheckoutFollows::IndexAndFiles);
        if (!moved) return std::unexpected(moved.error());
        return git::GitOpResult{"Undone — back to where you were.", std::nullopt,
                                git::run_git(checkout, {"rev-parse", "HEAD"}), read_branch(checkout)};
    }
    if (t.op == "commit") {
        if (t.prev_sha.empty())
            return std::unexpected(unsafe_undo("The first commit cannot be safely undone from this action."));
        auto moved = undo_branch_move(checkout, t, handover::CheckoutFollows::Nothing);
        if (!moved) return std::unexpected(moved.error());
        return git::GitOpResult{"Commit undone — your file changes are kept.", std::nullopt,
                                git::run_git(checkout, {"rev-parse", "HEAD"}), read_branch(checkout)};
    }
    if (t.op == "switch") {
        if (!t.prev_branch) return op_error(GitErrorKind::Unknown, "Nothing to switch back to.");
        auto sw = git::run_git_full(checkout, {"switch", *t.prev_branch});
        if (!sw.success) return op_error(GitErrorKind::Unknown, "Couldn't switch back.", sw.stderr_text);
        return git::GitOpResult{fmt::format("Switched back to \"{}\".", *t.prev_branch), std::nullopt, std::nullopt,
                                t.prev_branch};
    }
    if (t.op == "createBranch") return undo_create_branch(checkout, t);
    // deleteBranch
    if (!t.branch_name) return op_error(GitErrorKind::Unknown, "Nothing to restore.");
    if (t.prev_sha.empty()) return op_error(GitErrorKind::Unknown, "Couldn't restore the branch.");
    auto restored = git::run_git_full(checkout, {"branch", *t.branch_name, t.prev_sha});
    if (!restored.success) return op_error(GitErrorKind::Unknown, "Couldn't restore the branch.", restored.stderr_text);
    return git::GitOpResult{fmt::format("Restored branch \"{}\".", *t.branch_name), std::nullopt, std::nullopt,
                            read_branch(checkout)};
}

}  // namespace ravel::git_write
