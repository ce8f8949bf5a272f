/*
 * Previews a rebase, cherry-pick or revert, then carries it out if the repository still matches
 * what was previewed. A preview reads branch, commits and files from one snapshot and carries that
 * snapshot's proof; the execution takes the preview back, locks, checks the proof and rebuilds or
 * rereads what was shown before git may run. Git then runs under hooks that judge its move of
 * HEAD, and the aftermath is sorted in a fixed order: a refused move, then a pause on another
 * checkout, then a plain failure. Cherry-pick and revert share one execution path, which also
 * reads the new commit back and builds an undo token.
 */
#include "git_expert/history.h"

#include <fmt/format.h>

#include "git/git_runner.h"
#include "git/reviewed_head_hooks.h"
#include "git_changes/git_answers.h"
#include "git_expert/mutation_lock.h"
#include "git_expert/sequencer.h"

namespace ravel::git_expert {

namespace {

// The limit start_git_rebase uses to rebuild the preview. The rebuilt commit list is compared with
// the reviewed one, so a list that was cut at another length compares unequal and is answered as
// stale.
constexpr std::uint32_t kFullPreviewLimit = 200;

// Compares what the user was shown, list order and truncation flags included. The state proof is
// left out because start_git_rebase has already checked it through verify_state; a field added to
// the preview needs a term here too, or a change in it goes unnoticed.
bool same_rebase(GitRebasePreview const& a, GitRebasePreview const& b) {
    return a.onto == b.onto && a.branch == b.branch && a.head_sha == b.head_sha && a.merge_base_oid == b.merge_base_oid &&
           a.commits == b.commits && a.commits_truncated == b.commits_truncated && a.files == b.files &&
           a.files_truncated == b.files_truncated && a.protected_branch == b.protected_branch;
}

// Whatever is not a cherry-pick maps to Revert, so a third operation would need its own case here.
GitSequencerKind sequencer_kind(CommitHistoryOperation operation) {
    return operation == CommitHistoryOperation::CherryPick ? GitSequencerKind::CherryPick : GitSequencerKind::Revert;
}

// Whether the pause git made is on the reviewed branch at the reviewed
// commit. A rebase detaches HEAD and records the branch and commit it
// started from.
Outcome<bool> pause_is_reviewed(Path const& project, std::string const& label, std::string const& branch,
                                std::string const& head) {
    // Both files have to match: a commit made on the same branch just before the run leaves
    // head-name equal but gives another orig-head.
    if (label == "rebase")
        return TRY(read_git_metadata(project, "rebase-merge/head-name")) == "refs/heads/" + branch &&
               TRY(read_git_metadata(project, "rebase-merge/orig-head")) == head;
    // A paused cherry-pick or revert has not committed, so HEAD itself still shows the branch and
    // commit it started from.
    return TRY(git_changes::answered(git_changes::read_head_ref(project))) == "refs/heads/" + branch &&
           TRY(head_sha(project)) == head;
}

// An operation git paused (on a conflict) on another checkout than the
// reviewed one is aborted there, which leaves what the user had as it was;
// none when the pause is on the reviewed branch and commit, or not this one.
// Where git gives no answer on the pause, nothing is aborted: the error
// names the read.
std::optional<GitOpError> abort_unreviewed_pause(Path const& project, std::string const& label,
                                                 std::string_view paused_by, std::string const& branch,
                                                 std::string const& head, std::string const& subject) {
    // The paused_by entry in git's metadata is the sign of a pause: rebase-merge, CHERRY_PICK_HEAD
    // or REVERT_HEAD, as the caller passes it.
    auto paused = metadata_exists(project, std::string(paused_by));
    if (!paused) return std::move(paused.error());
    // Git failed without pausing, so there is nothing to abort and the caller reports its ordinary
    // sequence failure.
    if (!*paused) return std::nullopt;
    auto reviewed = pause_is_reviewed(project, label, branch, head);
    if (!reviewed) return std::move(reviewed.error());
    // A pause on the reviewed checkout stays in place, and the caller's sequence failure reports
    // it.
    if (*reviewed) return std::nullopt;
    // A failed abort does not change the kind of answer: it is stale either way, and the abort's
    // error text goes into raw.
    auto abort = git::run_git_full(project, {label, "--abort"});
    GitOpError e = stale_error(subject);
    // Branch and commit are read after the abort. During a paused rebase HEAD is detached, so the
    // branch name can be read again once the abort has restored it.
    e.raw = fmt::format("git paused the {} on {} at {}; abort: {}", label, read_form(current_branch(project)),
                        read_form(head_sha(project)), abort.success ? "ok" : abort.stderr_text);
    return e;
}

// An operation whose move of HEAD the hooks refused (git ran it on a checkout
// the user switched or committed on just before): the index and files git
// wrote there go back to what HEAD holds, the operation's state is dropped,
// and the answer is stale; none when nothing was refused.
std::optional<GitOpError> refused_operation(Path const& project, std::string const& label,
                                            std::optional<git::HeadVerdict> const& verdict,
                                            std::string const& subject) {
    // No verdict means the hooks judged no move. That is not a refusal, and the callers go on to
    // their own checks of the run.
    if (!verdict || verdict->kind == git::HeadVerdict::Kind::Accepted) return std::nullopt;
    auto back = git::put_back_refused_move(project, verdict->commit);
    // --quit forgets the operation without touching index or files, so it has to follow the
    // put-back. If the put-back failed, git's state is left where it is and raw says so.
    if (back) (void)git::run_git_full(project, {label, "--quit"});
    GitOpError e = stale_error(subject);
    e.raw = fmt::format("git's {} on {} at {} was refused ({}); {}", label, read_form(current_branch(project)),
                        read_form(head_sha(project)), verdict->detail,
                        back ? std::string("its files were put back") : "its files could not be put back: " + back.error());
    return e;
}

}  // namespace

// Takes one snapshot and derives the rest from its commit id rather than from HEAD, so a HEAD that
// moves meanwhile cannot mix two states in one preview. The snapshot's proof goes out with the
// result, and start_git_rebase compares it before writing.
Outcome<GitRebasePreview> preview_git_rebase(Path const& project, ExpertRefTarget const& onto,
                                             std::uint32_t max_commits) {
    auto snap = TRY(snapshot(project));
    TRY_VOID(ensure_no_sequencer(project));
    if (!snap.branch)
        return std::unexpected(
            error(GitErrorKind::DetachedHead, "Check out a local branch before rebasing.", "HEAD is detached"));
    if (!snap.head_sha)
        return std::unexpected(
            error(GitErrorKind::BranchNotFound, "The current branch has no commits to rebase.", "HEAD is unborn"));
    auto const target = TRY(resolve_target(project, onto));

    constexpr std::string_view kUnrelated = "The current branch and selected target do not share history.";
    // Two outcomes are kept apart: git giving no answer returns through TRY, while an answer
    // without a merge base means the histories are unrelated and is refused below.
    auto merge_base = TRY(git_changes::answered(merge_base_of(project, *snap.head_sha, target), kUnrelated));
    if (!merge_base) return std::unexpected(error(GitErrorKind::Unknown, std::string(kUnrelated)));
    GitRebasePreview out;
    out.onto = onto;
    out.branch = *snap.branch;
    out.head_sha = *snap.head_sha;
    out.merge_base_oid = std::move(*merge_base);
    // The commits reachable from HEAD but not from the merge base. With A-B-C-D on the branch and
    // A-B-X on the target, the merge base is B and B..D lists C and D.
    auto const range = out.merge_base_oid + ".." + out.head_sha;
    auto window = TRY(commit_window(project, range, max_commits, "Couldn't preview commits that the rebase would rewrite."));
    out.commits = std::move(window.commits);
    out.commits_truncated = window.truncated;
    // For diff, the same two-dot range compares the trees at its two ends, so a file changed in C
    // and changed back in D is not listed.
    auto files = TRY(changed_files(project, {"diff", "-M", range}, "Couldn't preview files that the rebase would rewrite."));
    out.files = std::move(files.files);
    out.files_truncated = files.truncated;
    // Protection is reported here, not refused: the preview can still be shown, and
    // start_git_rebase is what turns it down.
    out.protected_branch = TRY(is_remote_default_branch(project, out.branch));
    out.expected_proof = snap.proof;
    return out;
}

// Checks run from the broad state to the details, all under the lock: proof, clean files, no
// operation in progress, branch and head, protection, and last a complete rebuilt preview. Each
// failure before the hooks are prepared returns without having run the rebase.
Outcome<git::GitOpResult> start_git_rebase(Path const& project, GitRebasePreview const& expected,
                                           WriteAdmission const& admission) {
    // Held in a local so that the lock spans the checks, the git run and the clean-up after it.
    auto guard = TRY(lock_mutation(project, admission));
    auto snap = TRY(verify_state(project, expected.expected_proof));
    TRY_VOID(require_clean(snap.files, "rebasing"));
    TRY_VOID(ensure_no_sequencer(project));
    // The snapshot's values are optionals: a detached or unborn HEAD holds none, compares unequal
    // to the reviewed text and is answered as stale.
    if (snap.branch != expected.branch || snap.head_sha != expected.head_sha)
        return std::unexpected(stale_error("rebase source branch"));
    // The preview comes back from the caller, so its flag can add protection but not remove it:
    // when it is false, the repository is asked again.
    if (expected.protected_branch || TRY(is_remote_default_branch(project, expected.branch)))
        return std::unexpected(error(GitErrorKind::ProtectedBranch,
                                     fmt::format("Branch '{}' is protected. Create a separate branch before rebasing.",
                                                 expected.branch),
                                     "protected branch rebase refused"));
    auto const target = TRY(resolve_target(project, expected.onto));
    // The preview is rebuilt from the repository, which catches a target that moved since: its
    // merge base, commits or files may then differ from the reviewed ones.
    auto fresh = TRY(preview_git_rebase(project, expected.onto, kFullPreviewLimit));
    if (!same_rebase(fresh, expected)) return std::unexpected(stale_error("rebase preview"));

    // git rebases the branch HEAD names when it runs; it detaches HEAD only
    // from the reviewed branch at the reviewed commit: its hooks decide while
    // git holds the ref locks.
    auto hooks = git::ReviewedHeadHooks::prepare(project, {"refs/heads/" + expected.branch, expected.head_sha,
                                                           std::nullopt, std::nullopt, std::nullopt, true});
    if (!hooks)
        return std::unexpected(sequence_failure(project, GitSequencerKind::Rebase, "start", hooks.error()));
    auto run = run_unattended(project, hooks->command({"rebase", target}));
    // The refusal is handled before the exit status, because it needs its own clean-up: putting
    // files back, not aborting a pause.
    if (auto refused = refused_operation(project, "rebase", hooks->verdict(), "rebase source branch"))
        return std::unexpected(std::move(*refused));
    if (!run.success) {
        // This returns an error for a pause on another checkout or one that could not be read. A
        // conflict on the reviewed branch gives none and falls through to the sequence failure.
        if (auto aborted = abort_unreviewed_pause(project, "rebase", "rebase-merge", expected.branch,
                                                  expected.head_sha, "rebase source branch"))
            return std::unexpected(std::move(*aborted));
        return std::unexpected(sequence_failure(project, GitSequencerKind::Rebase, "start", run.stderr_text));
    }
    return op_result(project, fmt::format("Rebased branch '{}' onto '{}'.", expected.branch, expected.onto.name));
}

// Describes the commit itself, not the result of applying it: the files are those the commit
// changed against its parent, and conflicts with the current branch are not worked out here.
Outcome<CommitHistoryPreview> preview_commit_history_operation(Path const& project, std::string const& commit_oid,
                                                               CommitHistoryOperation operation) {
    auto snap = TRY(snapshot(project));
    TRY_VOID(ensure_no_sequencer(project));
    if (!snap.branch)
        return std::unexpected(error(GitErrorKind::DetachedHead,
                                     "Check out a local branch before changing commit history.", "HEAD is detached"));
    if (!snap.head_sha)
        return std::unexpected(
            error(GitErrorKind::BranchNotFound, "The current branch has no commit to update.", "HEAD is unborn"));
    auto const oid = TRY(resolve_commit_oid(project, commit_oid));
    auto summary = TRY(commit_summary(project, oid));
    // --root makes a commit without parents list its files as additions, where diff-tree would
    // otherwise print nothing; -r lists the files inside directories instead of the directories.
    auto files = TRY(changed_files(project, {"diff-tree", "--root", "--no-commit-id", "-r", "-M", oid},
                                   "Couldn't preview the selected commit's files."));
    CommitHistoryPreview out;
    out.operation = operation;
    // Has to be read before the summary is moved away on the next line. A root commit (0 parents)
    // and an ordinary one (1) give false, a merge (2 or more) gives true.
    out.merge_commit = summary.parent_oids.size() > 1;
    out.commit = std::move(summary);
    out.files = std::move(files.files);
    out.files_truncated = files.truncated;
    out.branch = *snap.branch;
    out.expected_head_sha = *snap.head_sha;
    out.expected_proof = snap.proof;
    return out;
}

// The shared execution of cherry-pick and revert. It repeats the preview's reads under the lock,
// runs git with the hooks, and reports success after the new commit, its parent and the
// checked-out branch have been read back and match the preview.
Outcome<git::GitOpResult> execute_commit_history_operation(Path const& project, CommitHistoryPreview const& preview,
                                                           WriteAdmission const& admission) {
    auto guard = TRY(lock_mutation(project, admission));
    auto snap = TRY(verify_state(project, preview.expected_proof));
    TRY_VOID(require_clean(snap.files, "changing commit history"));
    TRY_VOID(ensure_no_sequencer(project));
    if (snap.branch != preview.branch || snap.head_sha != preview.expected_head_sha)
        return std::unexpected(stale_error("current branch"));
    auto const oid = TRY(resolve_commit_oid(project, preview.commit.oid));
    // The preview has to carry the id exactly as it resolves; any other text naming the same
    // commit is answered as stale.
    if (oid != preview.commit.oid) return std::unexpected(stale_error("selected commit"));
    auto const summary = TRY(commit_summary(project, oid));
    // The whole summary is compared, not just the id, so what the user was shown about the commit
    // must still be what the repository says.
    if (!(summary == preview.commit)) return std::unexpected(stale_error("selected commit"));
    // The preview's own flag decides, and the commit's parents too: a preview
    // edited to claim a single parent still cannot pass a merge commit.
    if (preview.merge_commit || summary.parent_oids.size() > 1)
        return std::unexpected(error(
            GitErrorKind::InvalidName,
            "Merge commits require an explicit mainline parent and cannot be changed from this action.",
            "merge commit selected without a mainline parent"));

    bool const pick = preview.operation == CommitHistoryOperation::CherryPick;
    // The git subcommand; the clean-up calls reuse it with --abort and --quit.
    std::string const label = pick ? "cherry-pick" : "revert";
    // git commits on what HEAD names when it runs; it moves HEAD only from
    // the reviewed branch at the reviewed commit: its hooks decide while git
    // holds the ref locks.
    auto hooks = git::ReviewedHeadHooks::prepare(project, {"refs/heads/" + preview.branch, preview.expected_head_sha});
    if (!hooks) return std::unexpected(sequence_failure(project, sequencer_kind(preview.operation), "apply", hooks.error()));
    // No mainline parent is passed, which is why merge commits had to be turned away above.
    auto run = run_unattended(project, hooks->command({label, oid}));
    auto const verdict = hooks->verdict();
    if (auto refused = refused_operation(project, label, verdict, "current branch"))
        return std::unexpected(std::move(*refused));
    // A hook still at work when git was ended (at the deadline) leaves the
    // commit the hooks accepted in place: it is the answer, and the state git
    // had not cleared yet goes, the commit staying.
    auto const ended = hooks->ended_after_move(project, run);
    // The accepted commit stands although the run was cut short, so the failure branch below is
    // skipped and the result is read back as after a success.
    if (ended) {
        auto left = metadata_exists(project, pick ? "CHERRY_PICK_HEAD" : "REVERT_HEAD");
        if (!left)
            return std::unexpected(error(GitErrorKind::Unknown,
                                         "Git made the reviewed commit, but the state it left could not be read.",
                                         left.error().raw));
        if (*left) (void)git::run_git_full(project, {label, "--quit"});
    }
    if (!run.success && !ended) {
        if (auto aborted = abort_unreviewed_pause(project, label, pick ? "CHERRY_PICK_HEAD" : "REVERT_HEAD",
                                                  preview.branch, preview.expected_head_sha, "current branch"))
            return std::unexpected(std::move(*aborted));
        return std::unexpected(sequence_failure(project, sequencer_kind(preview.operation), "apply", run.stderr_text));
    }
    // Without a verdict the hooks did not see HEAD move, so even a successful exit is not taken as
    // proof that the reviewed commit was made.
    if (!verdict) return std::unexpected(git::unjudged_head_move(run.stderr_text));

    // The outcome is judged only from what git answered.
    constexpr std::string_view kDone = "Git completed the operation.";
    auto const head_read = git_changes::read_head(project);
    if (!head_read) return std::unexpected(git_changes::unread_after_write(kDone, head_read.error()));
    auto const& new_head = *head_read;
    if (!new_head)
        return std::unexpected(error(GitErrorKind::Unknown,
                                     "Git completed the operation but its resulting commit is unavailable.",
                                     "HEAD missing after successful history operation"));
    // Exactly one commit may have been added, so the new commit's first parent must be the
    // reviewed head. From head A, a new commit B passes because B^ is A; if a hook adds C on top,
    // C^ is B and the check below answers stale.
    auto const parent_read = git_changes::read_commit_of(project, *new_head + "^");
    if (!parent_read) return std::unexpected(git_changes::unread_after_write(kDone, parent_read.error()));
    auto const& parent = *parent_read;
    auto const branch_now = git_changes::read_checked_out_branch(project);
    if (!branch_now) return std::unexpected(git_changes::unread_after_write(kDone, branch_now.error()));
    // A parent that does not exist is an empty optional and compares unequal too. The commit stays
    // in place; just the answer changes.
    if (parent != preview.expected_head_sha || *branch_now != preview.branch)
        return std::unexpected(error(
            GitErrorKind::StalePreview,
            "Git hooks changed the reviewed history operation. Inspect the resulting branch before continuing.",
            fmt::format("expected parent {}, found {}", preview.expected_head_sha,
                        parent ? fmt::format("Some(\"{}\")", *parent) : std::string("None"))));

    // Built after the checks above, so both branch fields can hold the same name, and expected_sha
    // is the commit read back from the repository rather than one parsed from git's output.
    git::UndoToken undo;
    undo.op = "commit";
    undo.prev_sha = preview.expected_head_sha;
    undo.prev_branch = preview.branch;
    undo.expected_branch = preview.branch;
    undo.expected_sha = *new_head;
    undo.undoable = true;
    return git::GitOpResult{fmt::format("{} commit {} on branch '{}'.", pick ? "Cherry-picked" : "Reverted",
                                        preview.commit.short_oid, preview.branch),
                            std::move(undo), new_head, preview.branch, ended};
}

Outcome<git::GitOpResult> execute_cherry_pick(Path const& project, CommitHistoryPreview const& preview,
                                              WriteAdmission const& admission) {
    // The operation is part of the preview the caller sends, so without this check a revert
    // preview would run as a revert through the cherry-pick entry.
    if (preview.operation != CommitHistoryOperation::CherryPick)
        return std::unexpected(stale_error("cherry-pick preview"));
    return execute_commit_history_operation(project, preview, admission);
}

Outcome<git::GitOpResult> execute_revert_commit(Path const& project, CommitHistoryPreview const& preview,
                                                WriteAdmission const& admission) {
    if (preview.operation != CommitHistoryOperation::Revert) return std::unexpected(stale_error("revert preview"));
    return execute_commit_history_operation(project, preview, admission);
}

}  // namespace ravel::git_expert
