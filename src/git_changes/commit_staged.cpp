#include "git_changes/commit_staged.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/fs.h"
#include "core/result.h"
#include "core/text.h"
#include "git/git_runner.h"
#include "git/write_intent.h"
#include "git_changes/index_publication.h"
#include "git_changes/path_staging.h"
#include "json/members.h"

namespace ravel::git_changes {

using git::GitErrorKind;

namespace {

git::GitOpError restore_index_commit_error(IndexSnapshot const& snapshot, std::string const& commit_stderr) {
    auto restored = snapshot.restore();
    if (restored) return git_error(GitErrorKind::Unknown, "Couldn't create the commit.", commit_stderr);
    return git_error(GitErrorKind::Unknown,
                     "Couldn't create the commit, and Git couldn't restore the previous staged-file selection. Review "
                     "staged changes before trying again.",
                     commit_stderr + "\n" + restored.error());
}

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

// Whether commit is the one this commit made from a drifted index: not the
// reviewed tree, on the reviewed parents, with the reviewed message.
bool is_drift_commit(Path const& repo, std::string const& commit, Json const& details) {
    auto const reviewed_tree = json::text_member(details, "indexTree");
    auto const message = json::text_member(details, "message");
    auto const head_before = json::text_member(details, "headBefore");
    if (!reviewed_tree || !message) return false;
    auto parents = [&](std::string const& c) { return git::run_git(repo, {"rev-list", "--parents", "-n", "1", c}); };
    auto tree = git::run_git(repo, {"rev-parse", "--verify", "--quiet", commit + "^{tree}"});
    if (!tree || *tree == *reviewed_tree) return false;
    if (git::run_git(repo, {"log", "-1", "--format=%B", commit}) != *message) return false;
    auto const own = parents(commit);
    if (!own) return false;
    std::string_view const listed = std::string_view(*own).substr(std::min(own->size(), commit.size()));
    bool const amend = git::intent_flag(details, "amend");
    if (amend) {
        // An amend keeps the parents of the commit it replaced.
        auto const replaced = head_before ? parents(*head_before) : std::nullopt;
        return replaced && std::string_view(*replaced).substr(std::min(replaced->size(), head_before->size())) == listed;
    }
    return head_before ? trim(listed) == *head_before : trim(listed).empty();
}

}  // namespace

std::expected<git::RecoveryOutcome, std::string> recover_interrupted_staged_commit(git::PendingIntent const& intent) {
    Path const& repo = intent.repository;
    Json const& details = intent.details;
    auto const reviewed_tree = json::text_member(details, "indexTree");
    if (!reviewed_tree) return std::unexpected(std::string("the record names no reviewed index"));
    if (auto early = git::early_recovery_outcome(repo)) return *early;
    auto const head_before = json::text_member(details, "headBefore");
    auto head = git::run_git(repo, {"rev-parse", "--verify", "HEAD"});
    auto drift_commit = json::text_member(details, "driftCommit");
    // A commit of the reviewed tree is whole. One a hook made of more than
    // was reviewed is rolled back, with the reviewed index, as the commit
    // does when it sees the drift itself.
    if (head && head != head_before && is_drift_commit(repo, *head, details)) {
        if (auto refused = rollback_hook_drift_commit(repo, json::text_member(details, "symbolicBefore"), head_before, head)) {
            spdlog::warn("[git-changes] an interrupted commit in {} was kept: {}", path_text(repo), *refused);
            return git::RecoveryOutcome::Settled;
        }
        drift_commit = head;
        head = head_before;
    }
    if (head != head_before || !drift_commit) return git::RecoveryOutcome::Settled;
    // Rolled back already: the index still holds the drifted tree.
    auto const drifted = git::run_git(repo, {"rev-parse", "--verify", "--quiet", *drift_commit + "^{tree}"});
    if (!drifted || git::run_git(repo, {"write-tree"}) != *drifted) return git::RecoveryOutcome::Settled;
    auto restored = git::run_git_full(repo, {"read-tree", *reviewed_tree});
    if (!restored.success) return std::unexpected(fmt::format("couldn't restore the index: {}", restored.stderr_text));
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
    auto changed = [] {
        return std::unexpected(git_error(GitErrorKind::StalePreview,
                                         "HEAD or the staged-file selection changed after review. Refresh Git and try again."));
    };
    if (head_before != expected_head_sha) return changed();
    if (TRY(index_tree_identity(repo)) != expected_index_tree_sha) return changed();
    if (amend && !head_before)
        return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There is no commit to amend yet."));
    auto staged = git::run_git_full(repo, {"diff", "--cached", "--quiet", "--exit-code"});
    if (staged.success)
        return std::unexpected(git_error(GitErrorKind::NothingToCommit, "There are no staged changes to commit."));
    if (!staged.stderr_text.empty())
        return std::unexpected(git_error(GitErrorKind::Unknown, "Couldn't verify the staged changes.", staged.stderr_text));
    auto snapshot = TRY(IndexSnapshot::capture(repo));

    // A hook may stage more than was reviewed; its commit is then rolled back
    // in further steps. Recorded first, so a crash on the way leaves neither
    // the drifted commit nor the drifted index.
    auto intent = git::WriteIntent::begin(kCommitStagedIntent, repo,
                                          {{"headBefore", git::intent_value(head_before)},
                                           {"symbolicBefore", git::intent_value(symbolic_before)},
                                           {"indexTree", expected_index_tree_sha},
                                           {"message", text},
                                           {"amend", amend}});
    if (!intent) return std::unexpected(std::move(intent.error()));
    auto commit = amend ? git::run_git_full(repo, {"commit", "--amend", "-m", text})
                        : git::run_git_full(repo, {"commit", "-m", text});
    if (!commit.success) return std::unexpected(restore_index_commit_error(snapshot, commit.stderr_text));

    auto new_head = git::run_git(repo, {"rev-parse", "--verify", "HEAD"});
    std::optional<std::string> committed_tree;
    if (new_head) committed_tree = git::run_git(repo, {"rev-parse", "HEAD^{tree}"});
    if (new_head && committed_tree && *committed_tree == expected_index_tree_sha) {
        git::GitOpResult r;
        r.message = amend ? "Amended the latest commit with the staged changes." : "Committed the staged changes.";
        r.new_sha = new_head;
        r.branch = git::run_git(repo, {"symbolic-ref", "-q", "--short", "HEAD"});
        std::string prev = head_before.value_or("");
        r.undo = git::UndoToken{"commit", r.branch, prev, std::nullopt, !prev.empty(), r.branch, new_head, std::nullopt};
        return r;
    }
    if (new_head) {
        Json details = intent->record().details;
        details["driftCommit"] = *new_head;
        if (auto advanced = intent->advance(std::move(details)); !advanced)
            spdlog::warn("[git-changes] {}: {}", advanced.error().message, advanced.error().raw);
    }
    auto rollback = rollback_hook_drift_commit(repo, symbolic_before, head_before, new_head);
    auto restore = snapshot.restore();
    return std::unexpected(hook_index_drift_error(expected_index_tree_sha, committed_tree, rollback,
                                                  restore ? std::nullopt : std::optional<std::string>(restore.error())));
}

}  // namespace ravel::git_changes
