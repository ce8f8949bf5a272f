/*
 * Finishes or aborts a pending merge under the repository's mutation lock, once the repository is
 * found to match the proof the user reviewed. Finishing copies the index and git's merge files
 * into memory, lets git commit, and then compares the commit's tree and parents, the working tree
 * and the branch with the proof. On a mismatch the branch is moved back and the copied files are
 * written back, to make the merge pending again. The copy has to come before the commit, because
 * git consumes the merge files when it commits.
 */
#include "git_conflict/merge_conclusion.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "core/fs.h"
#include "core/result.h"
#include "core/text.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/repository_locks.h"
#include "git/worktree_snapshot.h"
#include "git_changes/git_answers.h"
#include "git_changes/index_publication.h"

namespace ravel::git_conflict {

using git::GitErrorKind;

namespace {

// MERGE_RR with them: git's commit has rerere record the resolutions and
// empty it, so a commit taken back would leave rerere blind to the merge.
constexpr std::string_view kMergeFiles[] = {"index",           "MERGE_HEAD", "MERGE_MSG", "MERGE_MODE",
                                            "MERGE_AUTOSTASH", "AUTO_MERGE", "MERGE_RR"};

// Turns the lock's plain text failure into the resolver's error form. The caller has to keep the
// returned guard in a local until its last git run, since the reservation lasts as long as the
// guard.
OpResult<git::RepositoryMutationGuard> reserve_for_conflicts(Path const& repo) {
    auto guard = git::lock_repository_mutation(repo);
    if (!guard)
        return std::unexpected(conflict_error(GitErrorKind::Unknown,
                                              "Couldn't safely reserve this repository for conflict resolution.",
                                              guard.error()));
    return std::move(*guard);
}

std::string parents_form(std::vector<std::string> const& parents) {
    std::vector<std::string> quoted;
    for (auto const& p : parents) quoted.push_back(debug_quote(p));
    return "[" + join(quoted, ", ") + "]";
}

}  // namespace

// A missing file is a valid snapshot without contents, while one that can't be read fails the
// capture. Otherwise restore would take an unreadable file for one it has to delete.
OpResult<FileSnapshot> FileSnapshot::capture(Path const& repo, std::string_view name) {
    auto path = TRY(resolve_git_path(repo, name));
    auto bytes = git_changes::read_optional_file(path);
    if (!bytes)
        return std::unexpected(conflict_error(GitErrorKind::Unknown, "Couldn't snapshot the pending merge safely.", bytes.error()));
    return FileSnapshot{std::move(path), std::move(*bytes)};
}

git_changes::TextResult<void> FileSnapshot::restore() const {
    if (contents) {
        // The index and the merge files go back whole or not at all.
        if (path.filename() == "index") {
            auto r = git_changes::replace_index_atomically(path, *contents);
            if (!r) return std::unexpected(fmt::format("couldn't restore {}: {}", debug_quote(path_text(path)), r.error()));
            return {};
        }
        return git_changes::replace_git_file_atomically(path, *contents);
    }
    // A file that is already absent is no error: remove returns false and leaves ec clear, so
    // there is nothing to report.
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) return std::unexpected(fmt::format("couldn't remove {}: {}", debug_quote(path_text(path)), os_error_text(ec)));
    return {};
}

OpResult<MergeSnapshot> MergeSnapshot::capture(Path const& repo) {
    MergeSnapshot s;
    for (auto name : kMergeFiles) s.files.push_back(TRY(FileSnapshot::capture(repo, name)));
    return s;
}

git_changes::TextResult<void> MergeSnapshot::restore() const {
    // Only what changed is written back, under git's index lock as git writes
    // these files: while the user's git holds it, they are left to it.
    std::vector<FileSnapshot const*> changed;
    // An unreadable file counts as changed, so its restore is still tried. Optionals are compared
    // here: absent equals absent, but absent differs from an existing empty file.
    for (auto const& f : files)
        if (auto now = git_changes::read_optional_file(f.path); !now || *now != f.contents) changed.push_back(&f);
    if (changed.empty()) return {};
    // The loop looks through all captured files, not just the changed ones, so the index lock is
    // taken even when MERGE_MSG alone differs. Declared outside the loop, the guard lives until
    // the function returns and covers the writes below.
    std::optional<git_changes::IndexLockGuard> lock;
    for (auto const& f : files) {
        if (f.path.filename() != "index") continue;
        auto taken = git_changes::lock_index(f.path);
        if (!taken) return std::unexpected(fmt::format("couldn't restore the pending merge: {}", taken.error()));
        lock.emplace(std::move(*taken));
    }
    std::vector<std::string> errors;
    for (auto const* f : changed)
        if (auto r = f->restore(); !r) errors.push_back(r.error());
    if (errors.empty()) return {};
    return std::unexpected(join(errors, "; "));
}

// %P prints the parent ids separated by spaces. Each round skips white space with i and runs j to
// the end of the word: "a1 b2" gives 0 to 2, then 3 to 5. A root commit prints no ids and gives an
// empty list, not an error.
git::GitRead<std::vector<std::string>> committed_parents(Path const& repo, std::string const& commit) {
    std::vector<std::string> parents;
    auto out = git::read_git_text(repo, {"show", "-s", "--format=%P", commit});
    if (!out) return std::unexpected(std::move(out.error()));
    std::size_t i = 0;
    std::string_view text = *out;
    while (i < text.size()) {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t j = i;
        while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
        if (j > i) parents.emplace_back(text.substr(i, j - i));
        i = j;
    }
    return parents;
}

// Refuses before it writes when the checkout is on another branch or the reviewed HEAD is unknown.
// The ref moves first and the files follow, so a refused move doesn't pair a pending merge with
// the finished commit. Files in the working tree are not rewritten here.
git_changes::TextResult<void> rollback_merge_commit(Path const& repo, MergeConflictProof const& reviewed,
                                                    std::string const& commit, MergeSnapshot const& snapshot) {
    auto branch_read = git_changes::read_checked_out_branch(repo);
    if (!branch_read) return std::unexpected("ref rollback refused: " + branch_read.error().message());
    auto const& branch = *branch_read;
    if (branch != reviewed.target_branch)
        return std::unexpected(fmt::format("ref rollback refused: expected branch {}, found {}",
                                           optional_debug_form(reviewed.target_branch), optional_debug_form(branch)));
    if (!reviewed.state.head_sha)
        return std::unexpected(std::string("ref rollback refused: reviewed HEAD was unavailable"));
    // Without a reviewed branch the checkout was detached; the test above passed because both
    // sides are none, and HEAD itself is moved.
    std::string ref = reviewed.target_branch ? "refs/heads/" + *reviewed.target_branch : std::string("HEAD");
    // The last argument is the value the ref must still have. If something else has moved the
    // branch since the commit, git refuses the update and the newer work stays on it.
    auto run = git::run_git_full(repo, {"update-ref", ref, *reviewed.state.head_sha, commit});
    if (!run.success) return std::unexpected(fmt::format("ref rollback failed: {}", run.stderr_text));
    return snapshot.restore();
}

// Refusals ahead of the commit leave the merge as it was. Afterwards the merge is accepted, taken
// back, or left in place with an error because a read gave no answer. A missing or blank message
// means git's prepared one.
OpResult<git::GitOpResult> continue_merge(Path const& repo, MergeConflictProof const& expected,
                                          std::optional<std::string> const& message) {
    auto guard = TRY(reserve_for_conflicts(repo));
    auto state = TRY(verify_conflict_proof(repo, expected));
    if (!state.conflicted_files.empty())
        return std::unexpected(git_changes::git_error_with_files(
            GitErrorKind::MergeConflict, "Resolve and stage every conflicted file before continuing the merge.",
            "unmerged index entries remain", state.conflicted_files));
    // This prefix stands where a tree id would be, so such a proof could not equal the committed
    // tree compared below.
    if (expected.state.index_tree_sha.starts_with("unmerged:"))
        return std::unexpected(conflict_error(GitErrorKind::MergeConflict,
                                              "The resolved index is not ready to commit yet. Refresh Git.",
                                              "reviewed index proof still contains unmerged entries"));
    // The reviewed HEAD is needed below as the expected first parent, the rollback target and the
    // undo point.
    if (!expected.state.head_sha)
        return std::unexpected(
            conflict_error(GitErrorKind::StalePreview, "The merge target no longer has a commit.", "missing reviewed HEAD"));
    auto snapshot = TRY(MergeSnapshot::capture(repo));

    std::string text(trim(message.value_or("")));
    // Both forms commit the index as it is staged. merge --continue takes the prepared MERGE_MSG,
    // with the command true as the configured editor so that the text stays unchanged; commit -m
    // replaces it, and git still records the merged parents because MERGE_HEAD exists.
    auto commit = text.empty() ? git::run_git_full(repo, {"-c", "core.editor=true", "merge", "--continue"})
                               : git::run_git_full(repo, {"commit", "-m", text});
    // Nothing is put back or rolled back on a HEAD git gave no answer for.
    auto const head_read = git_changes::read_head(repo);
    if (!head_read)
        return std::unexpected(conflict_error(
            GitErrorKind::Unknown,
            commit.success ? "Git finished the merge, but the result could not be verified. Review Git before continuing."
                           : "Git couldn't finish the merge, and the checkout could not be read afterwards. Review Git "
                             "before continuing.",
            fmt::format("{}\n{}", commit.stderr_text, head_read.error().message())));
    auto const& new_head = *head_read;
    if (!commit.success) {
        // Git can report failure after HEAD has moved. If HEAD is where it was, putting the files
        // back is enough; otherwise the new commit has to come off the branch first.
        git_changes::TextResult<void> undone = (!new_head || *new_head == *expected.state.head_sha)
                                                   ? snapshot.restore()
                                                   : rollback_merge_commit(repo, expected, *new_head, snapshot);
        return std::unexpected(conflict_error(
            GitErrorKind::Unknown,
            undone ? "Git couldn't finish the merge. Your reviewed index was restored."
                   : "Git couldn't finish the merge, and its exact index could not be restored. Review Git before "
                     "continuing.",
            fmt::format("{}\nrestore: {}", commit.stderr_text, undone ? std::string() : undone.error())));
    }

    // The commit is judged only from what git answered: a read that gave
    // none leaves it in place, and the answer says so.
    auto unverified = [&](std::string why) {
        return std::unexpected(conflict_error(
            GitErrorKind::Unknown,
            "Git finished the merge, but the result could not be verified. Review Git before continuing.",
            std::move(why)));
    };
    std::string head = new_head.value_or("");
    std::string tree;
    std::vector<std::string> parents;
    if (!head.empty()) {
        auto tree_read = git::read_git_text(repo, {"rev-parse", "HEAD^{tree}"});
        if (!tree_read) return unverified(tree_read.error().message());
        tree = std::move(*tree_read);
        auto parents_read = committed_parents(repo, head);
        if (!parents_read) return unverified(parents_read.error().message());
        parents = std::move(*parents_read);
    }
    // add -A takes in new and deleted files too, so a hook that creates, edits or removes an
    // unignored file leads to another id than the reviewed one.
    auto const worktree_read = git::snapshot_working_tree_with_add_args(repo, {"add", "-A"});
    if (!worktree_read) return unverified("the working tree's snapshot could not be taken");
    std::string const& worktree = *worktree_read;
    auto const branch_read = git_changes::read_checked_out_branch(repo);
    if (!branch_read) return unverified(branch_read.error().message());
    auto const& branch_now = *branch_read;
    // The first parent must be the reviewed HEAD, and each merged head must appear after it, in
    // any order. With HEAD h and merged head m, the parents h m pass, while m h and h alone fail.
    bool parents_ok = !parents.empty() && parents.front() == *expected.state.head_sha;
    for (auto const& m : expected.merge_head_shas)
        parents_ok = parents_ok && std::find(parents.begin() + (parents.empty() ? 0 : 1), parents.end(), m) != parents.end();
    // The tree shows a hook that staged something else, the working tree one that edited files
    // without staging them, and the branch one that switched the checkout.
    bool accepted = !head.empty() && parents_ok && tree == expected.state.index_tree_sha &&
                    worktree == expected.state.working_tree_sha && branch_now == expected.target_branch;
    if (!accepted) {
        auto rollback = rollback_merge_commit(repo, expected, head, snapshot);
        return std::unexpected(conflict_error(
            GitErrorKind::StalePreview,
            rollback ? "A Git hook changed the reviewed merge. The commit was rolled back and the pending merge was "
                       "restored for review."
                     : "A Git hook changed the reviewed merge, and Ravelthorn could not restore it completely. Inspect "
                       "HEAD and Git before continuing.",
            fmt::format("reviewed tree: {}\ncommitted tree: {}\nreviewed working tree: {}\npost-commit working tree: "
                        "{}\nparents: {}\nrollback: {}",
                        expected.state.index_tree_sha, tree, expected.state.working_tree_sha, worktree,
                        parents_form(parents), rollback ? std::string() : rollback.error())));
    }
    git::GitOpResult r;
    r.message = "Merge completed with the reviewed resolutions.";
    r.new_sha = head;
    r.branch = branch_now;
    r.undo = git::UndoToken{"merge", expected.target_branch, *expected.state.head_sha, std::nullopt, true, r.branch,
                            head, std::nullopt};
    return r;
}

// Files still in conflict don't stop an abort, so the verified state is dropped and a mismatch
// with the proof is what refuses.
OpResult<git::GitOpResult> abort_merge_guarded(Path const& repo, MergeConflictProof const& expected) {
    auto guard = TRY(reserve_for_conflicts(repo));
    TRY_VOID(verify_conflict_proof(repo, expected));
    auto run = git::run_git_full(repo, {"merge", "--abort"});
    if (!run.success)
        return std::unexpected(conflict_error(GitErrorKind::Unknown,
                                              "Git couldn't abort the pending merge. Your resolution work was left in place.",
                                              run.stderr_text));
    git::GitOpResult r;
    r.message = "Merge aborted \u2014 the pre-merge checkout was restored.";
    auto head = git_changes::read_head(repo);
    // The abort has already happened at this point, so a failed read must not look like a failed
    // abort; the error is built from the success message.
    if (!head) return std::unexpected(git_changes::unread_after_write(r.message, head.error()));
    auto branch = git_changes::read_checked_out_branch(repo);
    if (!branch) return std::unexpected(git_changes::unread_after_write(r.message, branch.error()));
    r.new_sha = std::move(*head);
    r.branch = std::move(*branch);
    return r;
}

}  // namespace ravel::git_conflict
