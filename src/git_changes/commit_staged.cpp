#include "git_changes/commit_staged.h"

#include <fmt/format.h>

#include "core/fs.h"
#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/reviewed_head_hooks.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "git_changes/index_publication.h"
#include "git_changes/path_staging.h"
#include "json/members.h"

namespace ravel::git_changes {

using git::GitErrorKind;

namespace {

git::GitOpError hook_index_drift_error(std::string const& reviewed_tree, std::optional<std::string> const& committed_tree,
                                       std::optional<std::string> const& rollback_error,
                                       std::optional<std::string> const& restore_error) {
    std::string_view message;
    if (!rollback_error && !restore_error)
        message = "A Git hook staged additional files after review. The commit was rolled back and your exact staged "
                  "selection was restored. Review the hook changes, then commit again.";
    else if (!rollback_error)
        message = "A Git hook staged additional files after review. The commit was rolled back, but Git could not "
                  "restore your previous staged selection. Review staged files before continuing.";
    else if (!restore_error)
        message = "A Git hook staged additional files after review. Git could not safely roll back the new commit, but "
                  "your previous staged selection was restored. Inspect HEAD before continuing.";
    else
        message = "A Git hook staged additional files after review, and automatic recovery was incomplete. Inspect "
                  "HEAD and staged files before continuing.";
    auto outcome = [](std::optional<std::string> const& e) { return e ? "failed: " + *e : std::string("restored"); };
    return git_error(GitErrorKind::StalePreview, std::string(message),
                     fmt::format("reviewed index tree: {}\ncommitted tree: {}\nref rollback: {}\nindex restore: {}",
                                 reviewed_tree, committed_tree.value_or("<unavailable>"), outcome(rollback_error),
                                 outcome(restore_error)));
}

constexpr std::string_view kCommitStagedIntent = "commitStaged";

constexpr std::string_view kChangedAfterReview =
    "HEAD or the staged-file selection changed after review. Refresh Git and try again.";

git::GitOpError changed_after_review(std::string raw = {}) {
    return git_error(GitErrorKind::StalePreview, std::string(kChangedAfterReview), std::move(raw));
}

// The hooks of the commit write their verdict beside the write's record, so
// the recovery of a commit a crash cut short finds what they decided.
Path verdict_file_of(git::PendingIntent const& record) {
    Path file = record.file;
    file.replace_extension(".head-verdict");
    return file;
}

// Puts the reviewed tree back into the index a crash left holding a hook's
// extra staging: under git's index lock, only while HEAD still names the
// reviewed branch at the reviewed commit and the index still holds exactly
// what the refused commit held.
std::expected<void, std::string> restore_reviewed_tree(Path const& repo, Json const& details,
                                                       std::string const& reviewed_tree,
                                                       std::string const& drifted_tree) {
    auto index = TRY(locate_index(repo));
    auto lock = TRY(lock_index(index));
    auto ref = git::run_git(repo, {"symbolic-ref", "-q", "HEAD"});
    auto head = git::run_git(repo, {"rev-parse", "--verify", "-q", "HEAD"});
    if (ref != json::text_member(details, "symbolicBefore") || head != json::text_member(details, "headBefore"))
        return {};
    auto live = TRY(read_index_contents(index));
    if (!live || TRY(tree_of_index_bytes(repo, index, *live)) != drifted_tree) return {};
    git::PrivateIndexFile prepared("commit-index");
    if (!git::run_git_with_index(repo, prepared.path, {"read-tree", reviewed_tree}))
        return std::unexpected(fmt::format("couldn't read the reviewed tree {} into a private index", reviewed_tree));
    auto bytes = TRY(read_index_contents(prepared.path));
    if (!bytes) return std::unexpected(std::string("the private index was not written"));
    return replace_index_atomically(index, *bytes);
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_staged_commit(git::PendingIntent const& intent) {
    Path const& repo = intent.repository;
    Json const& details = intent.details;
    auto const reviewed_tree = json::text_member(details, "indexTree");
    if (!reviewed_tree) return std::unexpected(std::string("the record names no reviewed index"));
    if (auto early = git::early_recovery_outcome(repo)) return *early;
    auto const verdict_file = verdict_file_of(intent);
    // Only the commit the hooks recorded before HEAD moved is this write's;
    // they accept nothing but a commit of the reviewed tree, so no ref of
    // this write ever needs moving back. A commit they refused leaves the
    // index holding what a hook staged for it, put back to the reviewed tree.
    auto verdict = git::read_head_verdict(verdict_file);
    if (verdict && verdict->kind == git::HeadVerdict::Kind::TreeDiffers && !verdict->detail.empty()) {
        if (auto restored = restore_reviewed_tree(repo, details, *reviewed_tree, verdict->detail); !restored)
            return std::unexpected(fmt::format("couldn't restore the index: {}", restored.error()));
    }
    remove_quietly(verdict_file);
    return git::RecoveryOutcome::Settled;
}

std::optional<std::string> rollback_hook_drift_commit(Path const& repo, std::optional<std::string> const& symbolic_before,
                                                      std::optional<std::string> const& head_before,
                                                      std::optional<std::string> const& new_head) {
    if (!new_head) return "Git reported a successful commit, but its new commit SHA could not be read; no ref was moved.";
    std::string ref;
    if (symbolic_before) {
        ref = *symbolic_before;
    } else {
        if (git::run_git(repo, {"symbolic-ref", "-q", "HEAD"}))
            return "HEAD changed from detached to symbolic during the commit; no ref was moved.";
        ref = "HEAD";
    }
    auto run = head_before ? git::run_git_full(repo, {"update-ref", ref, *head_before, *new_head})
                           : git::run_git_full(repo, {"update-ref", "-d", ref, *new_head});
    if (run.success) return std::nullopt;
    if (!run.stderr_text.empty()) return run.stderr_text;
    return fmt::format("Git refused to restore {} with an exact-SHA guard.", ref);
}

OpResult<git::GitOpResult> commit_staged(Path const& repo, std::string const& message, bool amend,
                                         std::optional<std::string> const& expected_head_sha,
                                         std::string const& expected_index_tree_sha) {
    auto guard = TRY(reserve_repository(repo));
    git::recover_interrupted_intents(kCommitStagedIntent, repo, recover_interrupted_staged_commit);
    std::string text(trim(message));
    if (text.empty()) return std::unexpected(git_error(GitErrorKind::InvalidName, "Add a short note about what you changed."));
    auto head_before = git::run_git(repo, {"rev-parse", "--verify", "HEAD"});
    auto symbolic_before = git::run_git(repo, {"symbolic-ref", "-q", "HEAD"});
    if (head_before != expected_head_sha) return std::unexpected(changed_after_review());
    if (TRY(index_tree_identity(repo)) != expected_index_tree_sha) return std::unexpected(changed_after_review());
    if (amend && !head_before)
        return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There is no commit to amend yet."));
    auto staged = git::run_git_full(repo, {"diff", "--cached", "--quiet", "--exit-code"});
    if (staged.success)
        return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There are no staged changes to commit."));
    if (!staged.stderr_text.empty())
        return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't verify the staged changes.", staged.stderr_text));
    auto snapshot = TRY(IndexSnapshot::capture(repo));

    // Recorded first, so a crash on the way leaves neither a commit of more
    // than was reviewed nor the index a hook changed for it.
    auto intent = git::WriteIntent::begin(kCommitStagedIntent, repo,
                                          {{"headBefore", git::intent_value(head_before)},
                                           {"symbolicBefore", git::intent_value(symbolic_before)},
                                           {"indexTree", expected_index_tree_sha}});
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto const verdict_file = verdict_file_of(intent->record());
    struct RemoveAfter {
        Path path;
        ~RemoveAfter() { remove_quietly(path); }
    } remove_verdict{verdict_file};
    // git moves HEAD only from the reviewed branch at the reviewed commit, to
    // a commit of the reviewed tree: its hooks decide while git holds the ref
    // locks, and record the commit before the ref moves.
    git::ReviewedHead reviewed{symbolic_before, head_before, expected_index_tree_sha, std::nullopt};
    if (!expected_index_tree_sha.starts_with("unmerged:")) reviewed.index_tree = expected_index_tree_sha;
    auto hooks = git::ReviewedHeadHooks::prepare(repo, verdict_file, reviewed);
    if (!hooks) return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't safely prepare the commit.", hooks.error()));
    auto args = hooks->git_options();
    args.insert(args.end(), {"commit"});
    if (amend) args.push_back("--amend");
    args.insert(args.end(), {"-m", text});
    auto commit = git::run_git_full(repo, args);
    auto const verdict = git::read_head_verdict(verdict_file);
    using Verdict = git::HeadVerdict::Kind;
    auto restore = [&] { return restore_index_while_head_is(repo, snapshot, symbolic_before, head_before); };

    if (!commit.success) {
        if (verdict && verdict->kind == Verdict::IndexChanged)
            return std::unexpected(changed_after_review(commit.stderr_text));
        if (verdict && verdict->kind == Verdict::TreeDiffers) {
            // No ref moved: git refused the commit in its own transaction.
            auto restored = restore();
            return std::unexpected(hook_index_drift_error(
                expected_index_tree_sha, verdict->detail.empty() ? std::nullopt : std::optional(verdict->detail),
                std::nullopt, restored ? std::nullopt : std::optional<std::string>(restored.error())));
        }
        auto restored = restore();
        bool const moved = (verdict && verdict->kind == Verdict::HeadMoved) ||
                           git::run_git(repo, {"symbolic-ref", "-q", "HEAD"}) != symbolic_before ||
                           git::run_git(repo, {"rev-parse", "--verify", "-q", "HEAD"}) != head_before;
        if (moved) return std::unexpected(changed_after_review(commit.stderr_text));
        if (restored) return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't create the commit.", commit.stderr_text));
        return std::unexpected(git_error(GitErrorKind::Unknown,
                                         "Couldn't create the commit, and Git couldn't restore the previous staged-file "
                                         "selection. Review staged changes before trying again.",
                                         commit.stderr_text + "\n" + restored.error()));
    }

    auto success = [&](std::string const& new_head, std::optional<std::string> branch) {
        git::GitOpResult r;
        r.message = amend ? "Amended the latest commit with the staged changes." : "Committed the staged changes.";
        r.new_sha = new_head;
        r.branch = std::move(branch);
        std::string prev = head_before.value_or("");
        r.undo = git::UndoToken{"commit", r.branch, prev, std::nullopt, !prev.empty(), r.branch, new_head, std::nullopt};
        return r;
    };
    if (verdict && verdict->kind == Verdict::Accepted) return success(verdict->commit, git::branch_of_ref(symbolic_before));

    // A git that runs no reference-transaction hook moved HEAD unjudged: the
    // commit is checked after the fact and rolled back by compare-and-swap.
    auto new_head = git::run_git(repo, {"rev-parse", "--verify", "HEAD"});
    std::optional<std::string> committed_tree;
    if (new_head) committed_tree = git::run_git(repo, {"rev-parse", "HEAD^{tree}"});
    if (new_head && committed_tree && *committed_tree == expected_index_tree_sha)
        return success(*new_head, git::checked_out_branch(repo));
    auto rollback = rollback_hook_drift_commit(repo, symbolic_before, head_before, new_head);
    auto restored = restore();
    return std::unexpected(hook_index_drift_error(expected_index_tree_sha, committed_tree, rollback,
                                                  restored ? std::nullopt : std::optional<std::string>(restored.error())));
}

}  // namespace ravel::git_changes
