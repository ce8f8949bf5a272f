/*
 * Takes a handover note the user has reviewed and makes it one commit on the session branch, or
 * refuses with the checkout's state explained. The save first proves that branch, HEAD and working
 * tree are still the reviewed ones, then records its intent, writes the note file, builds and
 * rereads a commit that no ref points to, and only then moves the branch. The move divides the
 * error handling: a failure before it removes the note again, one after it leaves note and commit
 * in place. The intent record follows these steps, so that a later run can settle a save that was
 * killed. A separate read returns a checkout's branch and HEAD.
 */
#include "handover/artifact_commit.h"

#include <fmt/format.h>

#include "core/result.h"
#include "core/sha256_text.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/worktree_snapshot.h"
#include "git/write_intent.h"
#include "handover/artifact_recovery.h"
#include "handover/checkout_readers.h"
#include "handover/handover_files.h"
#include "json/read.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;

std::unexpected<GitOpError> refusal(GitErrorKind kind, std::string message, std::string raw = {},
                                    std::string const& file = {}) {
    GitOpError e{kind, std::move(message), std::move(raw), {}};
    if (!file.empty()) e.files.push_back(file);
    return std::unexpected(std::move(e));
}

// A folder inside a work tree passes here too; that it is the root is checked separately.
std::expected<void, GitOpError> require_work_tree(std::filesystem::path const& dir) {
    // A repository git refuses answers with git's own words and remedy; a
    // check git gave no answer to is named.
    if (auto const check = git::check_work_tree(dir); !check.readable()) return git::not_a_work_tree(check);
    return {};
}

// A value read shown in a raw text: the value, or none.
std::string shown(std::string const& value) { return value.empty() ? std::string("none") : debug_quote(value); }

// The same of a read, or why git gave no answer.
std::string shown(git::GitRead<std::string> const& read) { return read ? shown(*read) : read.error().message(); }

// Two levels of failure: no read means git gave no answer, while a read holding nothing means HEAD
// resolves to no commit, as in a repository without commits. Callers test them in that order.
git::GitRead<std::optional<std::string>> current_head(std::filesystem::path const& root) {
    return read_revision(root, "HEAD");
}

}  // namespace

// The expected branch and ids are trimmed before they are compared, but markdown is hashed and
// written exactly as given, since recovery later recognises the note by its size and digest. An
// error does not always mean that no commit was made: once the branch has moved, a failed index
// step is reported as an error too, with the note's path in its files.
std::expected<HandoverArtifactResult, GitOpError> commit_handover_artifact_unlocked(
    std::filesystem::path const& worktree, std::string const& expected_branch, std::string const& expected_head,
    std::string const& expected_worktree_tree, std::string const& markdown) {
    if (auto ok = require_work_tree(worktree); !ok) return std::unexpected(ok.error());
    std::string const branch(trim(expected_branch));
    if (branch.empty())
        return refusal(GitErrorKind::InvalidName,
                       "The session branch is missing. Refresh the workspace before saving the handover.");
    if (trim(markdown).empty())
        return refusal(GitErrorKind::InvalidName,
                       "The handover is empty. Add a goal, outcome, or next step before continuing.");
    auto top = git::read_git_text(worktree, {"rev-parse", "--show-toplevel"});
    if (!top) return git::refuse_unanswered(top.error());
    if (top->empty()) return refusal(GitErrorKind::NotARepo, "This folder is not a Git repository.");
    std::filesystem::path const root = *top;
    // The note's path is relative to the root and the intent is recorded under it, so a subfolder
    // of the checkout is refused rather than silently replaced by its root.
    if (!git::same_checkout_path(worktree, root))
        return refusal(GitErrorKind::InvalidName, "The handover must be saved from the session workspace root.",
                       fmt::format("provided {}, repository root {}", worktree.string(), root.string()));
    // A note that an earlier run left behind when it was killed half-way
    // through this write would count as a change since the review.
    settle_interrupted_handover_notes(root);
    if (auto on_branch = ensure_handover_branch(root, branch); !on_branch) return std::unexpected(on_branch.error());

    std::string const head_expected = normalize_object_id(trim(expected_head));
    auto read_head = current_head(root);
    if (!read_head) return git::refuse_unanswered(read_head.error());
    auto const& head = *read_head;
    // Without a commit at HEAD there is no parent for the note's commit and no old value to
    // compare when the branch moves.
    if (!head)
        return refusal(GitErrorKind::Unknown, "Save the project's first checkpoint before creating a handover.",
                       "HEAD does not resolve to a commit");
    if (*head != head_expected)
        return refusal(GitErrorKind::BranchMismatch,
                       "The source checkpoint changed after review. Regenerate the handover before saving it.",
                       fmt::format("expected HEAD {}, found {}", debug_quote(head_expected), debug_quote(*head)));
    std::string const tree_expected = normalize_object_id(trim(expected_worktree_tree));
    // With "add -A" the snapshot takes in untracked files and deletions as well as edits, so a
    // file created after the review gives another tree id. It has to come before the note is
    // written, or the note could itself count as such a change.
    auto snapshot = git::snapshot_working_tree_with_add_args(root, {"add", "-A"});
    // A snapshot that could not be taken says nothing of the files.
    if (!snapshot)
        return refusal(GitErrorKind::Unknown, "Couldn't take a snapshot of the source files. Nothing was changed.",
                       "the working-tree snapshot failed");
    if (normalize_object_id(*snapshot) != tree_expected)
        return refusal(GitErrorKind::DirtyTree,
                       "The source files changed after review. Regenerate the handover before saving it.",
                       fmt::format("expected tree {}, found {}", debug_quote(tree_expected),
                                   snapshot ? debug_quote(*snapshot) : std::string("none")));

    // Recorded before the note is written, so that the next start or the next
    // save recognises a note this write left behind.
    std::string const file_name = new_handover_file_name(branch);
    // Commit and blob are still unset, which recovery reads as a save cut short before its commit.
    // Size and digest let it tell the written note from one edited since. The missing folders are
    // counted before the note's creation makes them: with 2 recovery may remove both "handovers"
    // and its parent, with 1 only "handovers", and each only if empty.
    HandoverNoteRecord record{.branch = branch,
                              .head = *head,
                              .file_name = file_name,
                              .content_bytes = markdown.size(),
                              .content_sha256 = sha256_text_hex(markdown),
                              .folders_made = handover_folders_missing(root)};
    auto intent = git::WriteIntent::begin_at(kHandoverNoteWriteKind, root, json::write(record));
    if (!intent) return std::unexpected(intent.error());
    auto pending = create_handover_file_named(root, file_name, markdown);
    if (!pending) return std::unexpected(pending.error());
    std::string const path = pending->relative_path;
    // For failures up to the branch move only. After it, the cleanup would delete a file that the
    // branch's newest commit holds.
    auto fail = [&](GitOpError error) {
        pending->cleanup();
        if (error.files.empty()) error.files.push_back(path);
        return std::unexpected(std::move(error));
    };
    std::string const message = fmt::format("handover: continue from {}", branch);
    auto blob = write_handover_blob(root, markdown);
    if (!blob) return fail(blob.error());
    // The reviewed HEAD becomes the parent. No ref names the new commit yet, so giving up here
    // leaves the branch as it was.
    auto built = build_handover_commit(root, *head, path, *blob, message);
    if (!built) return fail(built.error());
    std::string const commit = normalize_object_id(built->commit);

    // The commit read back; a read git gave no answer to is the refusal
    // naming it (the note goes, so nothing was changed).
    auto const read_back = [&](std::vector<std::string> args) -> std::expected<std::string, GitOpError> {
        auto text = git::read_git_text(root, args);
        if (!text) return git::refuse_unanswered(text.error());
        return std::move(*text);
    };
    // Called on the spot, so that an early return from TRY leaves only this lambda and the failure
    // still passes through fail, which removes the note.
    auto const verified = [&]() -> std::expected<void, GitOpError> {
        auto const parent = TRY(read_back({"rev-parse", commit + "^"}));
        auto const tree = TRY(read_back({"rev-parse", commit + "^{tree}"}));
        auto const at_path = TRY(read_back({"rev-parse", "--verify", fmt::format("{}:{}", commit, path)}));
        // With rename detection, a deleted file paired with the note would be hidden behind the
        // note's name. Without it both paths are listed, and the count of 1 below fails.
        auto const paths =
            TRY(read_back({"diff-tree", "--root", "--no-commit-id", "--name-only", "-r", "--no-renames", commit}));
        auto const changed = changed_path_list(paths);
        if (normalize_object_id(parent) == *head && normalize_object_id(tree) == normalize_object_id(built->tree) &&
            normalize_object_id(at_path) == normalize_object_id(*blob) && changed.size() == 1 &&
            changed.front() == path)
            return {};
        return std::unexpected(
            GitOpError{GitErrorKind::Unknown,
                       "The isolated handover commit could not be verified. Nothing was merged or deleted.",
                       fmt::format("parent={}, tree={}, blob={}, paths={}", shown(parent), shown(tree), shown(at_path),
                                   debug_quote(paths)),
                       {}});
    }();
    if (!verified) return fail(verified.error());

    // Asked again because update-ref compares only the named branch's commit and would not notice
    // that the checkout has switched to another branch meanwhile.
    if (auto on_branch = ensure_handover_branch(root, branch); !on_branch) return fail(on_branch.error());
    auto again = current_head(root);
    if (!again) return fail(git::unanswered(again.error()));
    // An empty answer also differs from the reviewed commit, so a HEAD that no longer resolves is
    // refused here as well.
    if (*again != *head)
        return fail(GitOpError{GitErrorKind::BranchMismatch,
                               "This branch changed while the handover was being saved. Review the latest work and try "
                               "again.",
                               fmt::format("expected HEAD {}, found {}", debug_quote(*head),
                                           *again ? debug_quote(**again) : std::string("none")),
                               {}});
    // Commit and blob must be in the record before the branch moves. If the process is killed
    // right after the move, recovery finds the branch at this commit and stages the entry from
    // this blob.
    record.commit = commit;
    record.blob = normalize_object_id(*blob);
    if (auto recorded = intent->advance(json::write(record)); !recorded) return fail(recorded.error());
    // The last argument is the old value git requires. If the branch was at A and the user has
    // since committed B, git finds B instead of A, refuses, and B stays.
    auto moved = git::run_git_full(root, {"update-ref", "refs/heads/" + branch, commit, *head});
    if (!moved.success)
        return fail(GitOpError{GitErrorKind::BranchMismatch,
                               "The source branch moved while the reviewed handover was being saved. The competing "
                               "branch state was kept.",
                               moved.stderr_text, {}});

    // Published: from here on the note stays, whatever the synchronisation says.
    auto staged = git::read_git(root, {"update-index", "--add", "--cacheinfo",
                                       fmt::format("{},{},{}", built->mode, normalize_object_id(*blob), path)});
    // On a detached HEAD this command fails quietly, which counts as an answer of no branch, not
    // as git giving none.
    auto const now_branch = git::read_git_lookup(root, {"symbolic-ref", "-q", "HEAD"}, git::kQuietAbsence);
    auto const now_head = git::read_git_text(root, {"rev-parse", "HEAD"});
    auto const entry = git::read_git_text(root, {"ls-files", "--stage", "--", path});
    // The index must hold the note as committed, or git would show it as deleted in the index and
    // untracked on disk. Branch and HEAD are compared too, as the user may have moved either since
    // the swap.
    bool const synced = staged && now_branch && git::branch_of_ref(*now_branch) == branch && now_head &&
                        normalize_object_id(*now_head) == commit && entry &&
                        index_entry_matches(built->mode, normalize_object_id(*blob), *entry);
    if (!synced) {
        // Where git gave no answer, whether the index holds the note is
        // unknown: the record stays, so the next start or save gives the
        // checkout its entry while it still stands on the commit.
        if (!staged || !now_branch || !now_head || !entry) intent->keep();
        auto const shown_branch = [&] {
            if (!now_branch) return now_branch.error().message();
            return *now_branch ? debug_quote(**now_branch) : std::string("none");
        };
        // Uses refusal and not fail, so the published note stays on disk.
        return refusal(GitErrorKind::Unknown,
                       "The handover commit was created, but its checkout could not be synchronized safely. Nothing "
                       "was merged or deleted.",
                       !staged ? staged.error().message()
                               : fmt::format("branch={}, HEAD={}, index={}", shown_branch(), shown(now_head),
                                             shown(entry)),
                       path);
    }
    return HandoverArtifactResult{path, commit};
}

// Gives both values or an error: the first check that fails ends the read, and its error goes
// through told_as_view.
std::expected<HandoverCheckoutIdentity, GitOpError> handover_checkout_identity_blocking(
    std::filesystem::path const& checkout) {
    if (auto ok = require_work_tree(checkout); !ok) return std::unexpected(told_as_view(ok.error()));
    auto branch = strict_handover_branch(checkout);
    if (!branch) return std::unexpected(told_as_view(branch.error()));
    auto head = strict_handover_head(checkout);
    if (!head) return std::unexpected(told_as_view(head.error()));
    return HandoverCheckoutIdentity{std::move(*branch), std::move(*head)};
}

}  // namespace ravel::handover
