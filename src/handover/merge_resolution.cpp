/*
 * Starts the merge of a base into a source branch's checkout, and later commits the reviewed
 * resolution, or a repair of leftover conflict markers, to that branch. Both commits follow one
 * path: build an object from the reviewed tree, ask for the state again under the HEAD lock,
 * release the lock, move the branch by compare-and-swap, then prove the result under a new lock. A
 * failed proof moves the branch back. The merge resolution also keeps a write intent, because it
 * has merge state to clear and perhaps to write back. The branch moves made here name the source
 * branch, not the base.
 */
#include "handover/merge_resolution.h"

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/commit_signing.h"
#include "git/head_lock.h"
#include "git/output_text.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/write_runners.h"
#include "git/branch_references.h"
#include "git/write_intent.h"
#include "handover/checkout_readers.h"
#include "handover/commit_reflog.h"
#include "handover/merge_guards.h"
#include "handover/merge_resolution_recovery.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;
using Phase = MergeResolutionPhase;
using Path = std::filesystem::path;

// Carries the paths a refusal is about. It returns the bare error, so callers wrap it in
// std::unexpected themselves.
GitOpError error_with_files(GitErrorKind kind, std::string message, std::string raw, std::vector<std::string> files) {
    return GitOpError{kind, std::move(message), std::move(raw), std::move(files)};
}

std::expected<void, GitOpError> require_resolution_work_tree(Path const& checkout) {
    // A repository git refuses answers with git's own words and remedy.
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    return {};
}

// The same question is asked before a commit is made, at its boundary under the lock and as the
// final proof, so one definition of the phases decides all three.
std::expected<MergeResolutionState, GitOpError> query(Path const& checkout, ResolutionExpectation const& e) {
    return get_merge_resolution_state_inner(checkout, e.source_branch, e.source_head, e.base_branch, e.base_head);
}

// "phase={:?}, expected tree {}, found {:?}" for a state that is not the
// reviewed one.
std::string phase_mismatch_raw(MergeResolutionState const& state, std::string const& tree) {
    return fmt::format("phase={}, expected tree {}, found {}", merge_resolution_phase_debug_name(state.phase), tree,
                       optional_debug_form(state.resolution_tree_sha));
}

// The commit object's parents and tree as git reads them back.
struct CommitShape {
    // Unset when git answered but listed or named nothing. An unset field differs from any
    // required value, so such a commit fails a comparison instead of needing a case of its own.
    std::optional<std::vector<std::string>> parents;
    std::optional<std::string> tree;
};

// Keeps two outcomes apart: a run that git gave no answer to is an error, while an answer that
// does not fit is a shape for the caller to compare.
std::expected<CommitShape, GitOpError> read_commit_shape(Path const& checkout, std::string const& commit) {
    CommitShape shape;
    auto line = git::read_git_text(checkout, {"rev-list", "--parents", "-n", "1", commit});
    if (!line) return git::refuse_unanswered(line.error());
    if (!line->empty()) shape.parents = parse_parent_list(*line);
    auto tree = read_revision(checkout, commit + "^{tree}");
    if (!tree) return git::refuse_unanswered(tree.error());
    shape.tree = *tree;
    return shape;
}

std::string commit_shape_raw(CommitShape const& shape) {
    return fmt::format("parents={}, tree={}",
                       shape.parents ? fmt::format("Some({})", debug_list_form(*shape.parents)) : "None",
                       optional_debug_form(shape.tree));
}

// Creates the commit object (nothing refers to it yet) and proves its shape.
std::expected<std::string, GitOpError> create_verified_commit(Path const& checkout, std::string const& tree,
                                                             std::vector<std::string> const& parents,
                                                             std::string const& message,
                                                             std::string_view create_failure,
                                                             std::string_view shape_failure) {
    // For a merge resolution this comes to: tree, -p source head, -p base head, -m message. The
    // order of the parents is kept, which makes the source head the first parent; the shape check
    // below compares them in the same order.
    std::vector<std::string> args{tree};
    for (auto const& parent : parents) {
        args.push_back("-p");
        args.push_back(parent);
    }
    args.push_back("-m");
    args.push_back(message);
    // Signed as git commit signs the commit that concludes a merge or a
    // repair: it becomes the source branch's tip.
    auto created = git::commit_tree_as_git_commits(checkout, args);
    // Success without output is a failure as well, since there would be no id to move the branch
    // to.
    if (!created.success || created.stdout_text.empty())
        return op_error(GitErrorKind::Unknown, std::string(create_failure), created.stderr_text);
    // Put in normal form because the id is later compared as a string with heads that are read
    // back from git.
    std::string const commit = normalize_object_id(created.stdout_text);
    auto const shape = TRY(read_commit_shape(checkout, commit));
    // Refusing here needs no undoing: no ref names the object yet, so branch, index and files are
    // as they were.
    if (shape.parents != parents || shape.tree != tree)
        return op_error(GitErrorKind::Unknown, std::string(shape_failure), commit_shape_raw(shape));
    return commit;
}

// The compare-and-swap move of refs/heads/{branch} from old_sha to new_sha,
// with reflog as its reflog entry where one is given; git's error output
// when it refuses. The checkout's HEAD lock must not be held: git locks HEAD
// itself when it moves the branch HEAD names.
std::expected<void, std::string> move_branch(Path const& checkout, std::string const& branch,
                                             std::string const& new_sha, std::string const& old_sha,
                                             std::string const& reflog = {}) {
    std::vector<std::string> args{"update-ref"};
    // The option is left out for an empty text because update-ref refuses an empty -m message.
    if (!reflog.empty()) args.insert(args.end(), {"-m", reflog});
    // With the old id as last argument git moves the ref only while it still names that id. Going
    // forward from S to C the ids are C S, and for the way back S C, so a rollback cannot drop a
    // commit that someone else has put on the branch since.
    args.insert(args.end(), {"refs/heads/" + branch, new_sha, old_sha});
    auto run = git::run_git_full(checkout, args);
    if (!run.success) return std::unexpected(run.stderr_text);
    return {};
}

std::string error_text(GitOpError const& e) { return fmt::format("{} ({})", e.message, e.raw); }

// A first attempt that stopped after its branch move and before it cleared
// MERGE_HEAD: the branch names a commit of exactly the reviewed parents,
// tree and message while MERGE_HEAD still names the reviewed base. A read
// git gave no answer to is the refusal naming it.
std::expected<std::optional<std::string>, GitOpError> interrupted_resolution_commit(Path const& checkout,
                                                                                   ResolutionExpectation const& e,
                                                                                   std::string const& tree,
                                                                                   std::string const& message) {
    using Found = std::optional<std::string>;
    // A refusal of git's answer means no such commit; no answer stops here.
    auto const none = [](GitOpError const& error) -> std::expected<Found, GitOpError> {
        if (is_no_answer_refusal(error)) return std::unexpected(error);
        return Found();
    };
    auto merge_head = strict_merge_head(checkout);
    if (!merge_head) return none(merge_head.error());
    // Another merge is under way here, not the one this request is about, so it must not be
    // concluded on its behalf.
    if (*merge_head != e.base_head) return Found();
    if (auto on = ensure_handover_branch(checkout, e.source_branch); !on) return none(on.error());
    auto head = strict_handover_head(checkout);
    if (!head) return none(head.error());
    auto tip = strict_local_branch_tip(checkout, e.source_branch);
    if (!tip) return none(tip.error());
    // HEAD and the branch tip have to agree. If both still name the reviewed source head, the
    // branch has not moved and there is nothing to pick up.
    if (*head != *tip || *head == e.source_head) return Found();
    auto const shape = TRY(read_commit_shape(checkout, *head));
    // With source head S and base head B the parents must read {S, B}. A commit the user made by
    // hand with other parents or another tree is not taken for the interrupted one.
    if (shape.parents != std::vector<std::string>{e.source_head, e.base_head} || shape.tree != tree) return Found();
    auto body = git::read_git_text(checkout, {"show", "-s", "--format=%B", *head});
    if (!body) return git::refuse_unanswered(body.error());
    // Git prints the body with a line end, hence the trim; the caller has trimmed its message
    // already. A retry with a different message therefore finds no match.
    if (trim(*body) != message) return Found();
    return Found(*head);
}

// From the moved branch on: the merge state cleared under the lock, the
// final proof, and when it fails the branch moved back and the merge state
// written back as it was. The state's files are recorded before they go, so
// that the next start writes them back if a crash comes first.
std::expected<MergeResolutionState, GitOpError> settle_moved_resolution(Path const& checkout,
                                                                         ResolutionExpectation const& e,
                                                                         std::string const& commit,
                                                                         std::string const& tree,
                                                                         git::WriteIntent& intent) {
    // Taken only now because the branch move before this call could not run under it.
    auto lock = TRY(git::HeadLock::acquire(checkout));
    // Read, record and remove run in one lambda so that a failure of any of them reaches the same
    // rollback below. On success it yields the state that was removed, which is kept in case it
    // has to be written back.
    auto removed = [&]() -> std::expected<MergeState, GitOpError> {
        auto state = TRY(read_merge_state(checkout, e.base_head));
        TRY_VOID(intent.advance(merge_resolution_record(e, commit, tree, state)));
        TRY_VOID(remove_merge_state(checkout, state));
        return state;
    }();
    if (!removed) {
        (void)lock.release();
        // The lock is released first, since git needs HEAD's lock itself for this move. Whether
        // the move works decides which of the two refusals the caller gets.
        auto back = move_branch(checkout, e.source_branch, e.source_head, commit);
        if (back)
            return op_error(GitErrorKind::Unknown,
                            "The completed merge metadata could not be cleared, so the source branch was restored. The "
                            "base branch was not changed.",
                            error_text(removed.error()));
        return op_error(GitErrorKind::Unknown,
                        "The merge resolution commit was created, but its metadata could not be cleared and its source "
                        "ref could not be restored. The base branch was not changed.",
                        fmt::format("{}; rollback: {}", error_text(removed.error()), back.error()));
    }
    auto proof = query(checkout, e);
    // A resolution committed here reads the same as one an agent committed itself, so this phase
    // is the proof for both.
    if (proof && proof->phase == Phase::CompletedByAgent) {
        // The lock goes before the resolutions are recorded. What the recording achieved is not
        // looked at, so it does not change the outcome of a resolution that is already proven.
        TRY_VOID(lock.release());
        // As `git commit` does once it concluded a merge.
        record_resolutions(checkout);
        return std::move(*proof);
    }
    std::string proof_text =
        proof ? fmt::format("final phase {}", merge_resolution_phase_debug_name(proof->phase))
              : fmt::format("proof error: {} ({})", proof.error().message, proof.error().raw);
    (void)lock.release();
    // Noted before the branch moves: a crash once it moved has the next
    // start write the merge state back, which it never does for a branch
    // the user's git took back.
    if (auto noted = intent.advance(merge_resolution_record(e, commit, tree, *removed, true)); !noted)
        proof_text += fmt::format("; the way back could not be recorded: {}", error_text(noted.error()));
    // The rollback is tried even when the note above could not be written; that failure is merely
    // added to the text of the refusal.
    auto back = move_branch(checkout, e.source_branch, e.source_head, commit);
    std::string const rollback = back ? "ok" : back.error();
    std::string restore;
    // If the branch still names the new commit, the merge state stays away: MERGE_HEAD beside a
    // commit that already contains the base would make that merge look unfinished.
    if (!back) {
        restore = fmt::format("couldn't relock checkout for merge recovery: {} ({})",
                              "The source ref rollback failed; merge metadata was not restored.", back.error());
    } else if (auto relock = git::HeadLock::acquire(checkout); !relock) {
        restore = fmt::format("couldn't relock checkout for merge recovery: {}", error_text(relock.error()));
    } else {
        // Why the checkout no longer stands where the merge state belongs, or
        // could not be read; none while it does.
        auto const away_from_source_head = [&]() -> std::optional<std::string> {
            std::string const changed = "checkout identity changed; merge metadata was not restored";
            auto const refused = [&](GitOpError const& error) {
                if (!is_no_answer_refusal(error)) return changed;
                return fmt::format("the checkout could not be read ({}); merge metadata was not restored", error.raw);
            };
            // The lock was let go for the branch move, and another git may have switched branches
            // or committed in that gap. Branch and HEAD are therefore read again under the new
            // lock before the merge state is written into this checkout.
            if (auto on = ensure_handover_branch(checkout, e.source_branch); !on) return refused(on.error());
            auto head = strict_handover_head(checkout);
            if (!head) return refused(head.error());
            if (*head != e.source_head) return changed;
            return std::nullopt;
        };
        // The text in restore is also the flag tested at the end: it becomes "ok" only when the
        // checkout stands on the source head and the merge state was written back.
        if (auto away = away_from_source_head()) {
            restore = *away;
        } else if (auto restored = restore_merge_state(*removed); !restored) {
            restore = restored.error();
        } else {
            restore = "ok";
        }
        (void)relock->release();
    }
    auto const raw = fmt::format("{}; rollback: {}; restore: {}", proof_text, rollback, restore);
    // Both halves must have worked to report a full restoration. The caller gets an error either
    // way, as the resolution is not on the branch or could not be proven to be.
    if (back && restore == "ok")
        return op_error(GitErrorKind::Unknown,
                        "The merge resolution did not pass its final proof, so the source branch and active merge were "
                        "restored. The base branch was not changed.",
                        raw);
    return op_error(GitErrorKind::Unknown,
                    "The merge resolution did not pass its final proof and could not be fully restored. The base branch "
                    "was not changed.",
                    raw);
}

// The trimmed names and normalised heads of a request that names commits
// which must be complete ids.
std::expected<ResolutionExpectation, GitOpError> full_commit_expectation(ResolutionExpectation const& e) {
    // Each head is checked under its own label, so a refusal says which of the two was not a
    // complete id. The normalised ids are what the later string comparisons rely on.
    auto source_head = TRY(git::require_full_commit_id("expected source HEAD", e.source_head));
    auto base_head = TRY(git::require_full_commit_id("expected base HEAD", e.base_head));
    return ResolutionExpectation{std::string(trim(e.source_branch)), std::move(source_head),
                                 std::string(trim(e.base_branch)), std::move(base_head)};
}

}  // namespace

// Runs its checks before the merge, so a refusal up to that point comes before the merge has
// touched the worktree. A merge that stops on conflicts is a normal result here: it is returned as
// a state, not as an error.
std::expected<MergeResolutionState, GitOpError> prepare_merge_resolution_inner(Path const& checkout,
                                                                               ResolutionExpectation const& expected) {
    TRY_VOID(require_resolution_work_tree(checkout));
    std::string const source_branch(trim(expected.source_branch));
    std::string const base_branch(trim(expected.base_branch));
    if (source_branch.empty() || base_branch.empty())
        return op_error(GitErrorKind::InvalidName, "Both the source and base branch names are required.");
    // The merge goes into whatever branch HEAD names, so the checkout has to be on the source
    // branch before anything else is compared.
    TRY_VOID(ensure_handover_branch(checkout, source_branch));
    // This matters for the abort further down too: with no merge pending at the start, what it
    // undoes is the merge begun here and not one the user was resolving.
    TRY_VOID(ensure_no_merge_in_progress(checkout));
    auto const s = TRY(require_existing_git_object(checkout, "expected source HEAD", expected.source_head, "commit"));
    auto const b = TRY(require_existing_git_object(checkout, "expected base HEAD", expected.base_head, "commit"));
    auto const h = TRY(strict_handover_head(checkout));
    auto const t = TRY(strict_local_branch_tip(checkout, source_branch));
    // Branch tip and HEAD are both held against the reviewed id, and the refusal shows all three.
    if (h != s || t != s)
        return op_error(GitErrorKind::BranchMismatch, "The source branch changed before conflict resolution began.",
                        fmt::format("expected {}, branch tip {}, worktree HEAD {}", s, t, h));
    auto const base_tip = TRY(strict_local_branch_tip(checkout, base_branch));
    if (base_tip != b)
        return op_error(GitErrorKind::BranchMismatch, "The base branch changed before conflict resolution began.",
                        fmt::format("expected {}, found {}", b, base_tip));
    // The merge writes the worktree: a status git could not read refuses it.
    if (auto dirty = TRY(git::dirty_files_checked(checkout, git::IndexUse::AsWritesCommand)); !dirty.empty())
        return std::unexpected(error_with_files(GitErrorKind::DirtyTree,
                                                "The source worktree changed before conflict resolution began.", "",
                                                std::move(dirty)));
    // Looks at what the source adds relative to the base in committed contents. Markers already
    // there could not be told from those the merge is about to write.
    if (auto markers = TRY(conflict_marker_files_between(checkout, b, s)); !markers.empty())
        return std::unexpected(error_with_files(
            GitErrorKind::MergeConflict, "The source branch already contains conflict markers. Repair it before merging.",
            "git diff --check found leftover conflict markers before merge preparation", std::move(markers)));
    ResolutionExpectation const normalized{source_branch, s, base_branch, b};
    // When the source already contains the base, git would have nothing to merge and would leave
    // no MERGE_HEAD, so the state is returned as it stands.
    if (TRY(git::strict_is_ancestor(checkout, b, s))) return query(checkout, normalized);

    // The base is merged by its reviewed id, so a base branch that moves now
    // does not change what is merged. From here a read git gave no answer to
    // says what the merge may have left.
    auto const after_merge = [](GitOpError const& error) {
        return std::unexpected(told_after_change(
            error, "Git could not tell what the base merge left in the source worktree. The base branch was not "
                   "changed."));
    };
    // With --no-ff git makes a real merge even where it could just move the branch forward, and
    // with --no-commit it stops before committing a merge without conflicts. Either way the commit
    // is left to the finalisation, which makes it from the reviewed tree.
    auto merge = git::run_git_full(checkout, {"merge", "--no-ff", "--no-commit", b});
    auto const state_now = [&]() -> std::expected<MergeResolutionState, GitOpError> {
        auto state = query(checkout, normalized);
        if (!state) return after_merge(state.error());
        return state;
    };
    if (merge.success) return state_now();
    auto const unmerged = unmerged_paths(checkout);
    if (!unmerged) return after_merge(unmerged.error());
    // Git also exits with a failure when it stops on conflicts. Unmerged paths show that this is
    // the case, and the caller gets the state to resolve.
    if (!unmerged->empty()) return state_now();
    auto const merging = merge_head_present(checkout);
    if (!merging) return after_merge(merging.error());
    // A failure without unmerged paths may still have left MERGE_HEAD, which is aborted. Without
    // MERGE_HEAD there is no merge to abort, and git merge --abort would itself fail.
    if (*merging) {
        auto abort = git::run_git_full(checkout, {"merge", "--abort"});
        if (!abort.success)
            return op_error(GitErrorKind::Unknown,
                            "The source merge failed and Git could not restore the worktree. The base branch was not "
                            "changed.",
                            fmt::format("merge: {}; abort: {}", merge.stderr_text, abort.stderr_text));
    }
    // Reached after a successful abort as well, since the merge the caller asked for was not
    // prepared.
    return op_error(GitErrorKind::Unknown,
                    "Git could not prepare the base merge in the source worktree. The base branch was not changed.",
                    merge.stderr_text);
}

// Commits resolution_tree itself and not whatever the index holds by then. Changes staged after
// the review cannot slip into the commit; they show up as a different tree in the state and are
// refused.
std::expected<MergeResolutionState, GitOpError> finalize_merge_resolution_inner(
    Path const& checkout, ResolutionExpectation const& expected, std::string const& resolution_tree,
    std::string const& message_arg) {
    TRY_VOID(require_resolution_work_tree(checkout));
    auto const e = TRY(full_commit_expectation(expected));
    auto const r = TRY(require_existing_git_object(checkout, "expected resolution tree", resolution_tree, "tree"));
    std::string const message(trim(message_arg));
    if (message.empty()) return op_error(GitErrorKind::InvalidName, "A merge resolution message is required.");

    // A finalisation a crash cut short in this checkout is settled first.
    git::recover_interrupted_intents(kMergeResolutionIntent, checkout, recover_merge_resolution);
    // Asked after the recovery above, because settling an earlier attempt can change the phase
    // that is found.
    auto first = query(checkout, e);
    if (!first) {
        // A state that cannot be read may come from an attempt that moved the branch and then
        // stopped. If that commit is found, the work goes on from just after the move, under a new
        // intent; otherwise the first error is returned.
        if (auto landed = TRY(interrupted_resolution_commit(checkout, e, r, message))) {
            auto intent = TRY(git::WriteIntent::begin(kMergeResolutionIntent, checkout,
                                                      merge_resolution_record(e, *landed, r)));
            return settle_moved_resolution(checkout, e, *landed, r, intent);
        }
        return std::unexpected(first.error());
    }
    // A call repeated after success gets the finished state back instead of a refusal.
    if (first->phase == Phase::CompletedByAgent || first->phase == Phase::AlreadyIntegrated) return std::move(*first);
    // The phase alone is not enough: the tree found now must be the reviewed one, and an unset
    // tree differs from it as well.
    if (first->phase != Phase::ReadyToFinalize || first->resolution_tree_sha != r)
        return std::unexpected(error_with_files(
            GitErrorKind::MergeConflict,
            "The merge resolution changed before it could be finalized. Inspect the current conflicts and try again.",
            phase_mismatch_raw(*first, r),
            first->conflicted_files.empty() ? first->marker_files : first->conflicted_files));

    // Made before the lock is taken. Should the boundary check below refuse, the object is simply
    // left without a ref.
    auto const commit = TRY(create_verified_commit(checkout, r, {e.source_head, e.base_head}, message,
                                                   "Git could not create the verified merge resolution commit.",
                                                   "The merge resolution commit did not match the verified parents "
                                                   "and tree."));
    {
        // The state is asked for again because signing and writing the commit took time in which
        // the checkout could change. The lock must be gone before the branch moves, so a branch
        // moved in the remaining gap is caught by the compare-and-swap.
        auto lock = TRY(git::HeadLock::acquire(checkout));
        auto boundary = query(checkout, e);
        if (!boundary) {
            (void)lock.release();
            return std::unexpected(boundary.error());
        }
        if (boundary->phase != Phase::ReadyToFinalize || boundary->resolution_tree_sha != r) {
            (void)lock.release();
            auto files = boundary->conflicted_files;
            // Conflicted files are named alone. Without them, files with markers and dirty files
            // are joined: markers {b} and dirty {c} give {b, c}.
            if (files.empty()) {
                files = boundary->marker_files;
                files.insert(files.end(), boundary->dirty_files.begin(), boundary->dirty_files.end());
            }
            return std::unexpected(error_with_files(
                GitErrorKind::BranchMismatch,
                "The merge resolution changed at its final commit boundary. The base branch was not changed.",
                phase_mismatch_raw(*boundary, r), std::move(files)));
        }
        TRY_VOID(lock.release());
    }
    // Recorded before the branch moves: a crash from here on is settled by
    // the next start.
    auto intent = TRY(git::WriteIntent::begin(kMergeResolutionIntent, checkout, merge_resolution_record(e, commit, r)));
    // With the reflog entry git commit writes when it concludes a merge.
    if (auto moved = move_branch(checkout, e.source_branch, commit, e.source_head,
                                 commit_reflog_message(message, "commit (merge)"));
        !moved)
        return op_error(GitErrorKind::BranchMismatch,
                        "The source branch moved while the verified resolution was being finalized.", moved.error());
    return settle_moved_resolution(checkout, e, commit, r, intent);
}

// Works like the merge finalisation but with no merge to conclude: there is no merge state to
// clear, no intent is kept, and moving the branch back is the whole way back.
std::expected<SourceRepairResult, GitOpError> finalize_source_repair_inner(Path const& checkout,
                                                                           ResolutionExpectation const& expected,
                                                                           std::string const& repair_tree,
                                                                           std::string const& message_arg) {
    TRY_VOID(require_resolution_work_tree(checkout));
    auto const e = TRY(full_commit_expectation(expected));
    auto const r = TRY(require_existing_git_object(checkout, "expected source repair tree", repair_tree, "tree"));
    std::string const message(trim(message_arg));
    if (message.empty()) return op_error(GitErrorKind::InvalidName, "A source repair message is required.");

    // Files with markers come before dirty ones; the dirty files are named when no markers are
    // left.
    auto repair_files = [](MergeResolutionState const& state) {
        return state.marker_files.empty() ? state.dirty_files : state.marker_files;
    };
    auto const first = TRY(query(checkout, e));
    // This is the only phase let through, so a call repeated after success is refused, unlike a
    // repeated merge finalisation.
    if (first.phase != Phase::ReadyToRepair || first.resolution_tree_sha != r)
        return std::unexpected(error_with_files(GitErrorKind::MergeConflict,
                                                "The staged source-marker repair changed before it could be finalized.",
                                                phase_mismatch_raw(first, r), repair_files(first)));
    // The source head is the only parent. The repair does not record the base as merged, so the
    // base merge is still to be done unless the source contained the base already.
    auto const commit = TRY(create_verified_commit(checkout, r, {e.source_head}, message,
                                                   "Git could not create the verified source repair commit.",
                                                   "The source repair commit did not match the verified parent and "
                                                   "tree."));
    {
        // The same boundary as for a resolution: the state is confirmed under the lock, which is
        // then released so that git can take it for the branch move.
        auto lock = TRY(git::HeadLock::acquire(checkout));
        auto boundary = query(checkout, e);
        if (!boundary) {
            (void)lock.release();
            return std::unexpected(boundary.error());
        }
        if (boundary->phase != Phase::ReadyToRepair || boundary->resolution_tree_sha != r) {
            (void)lock.release();
            return std::unexpected(error_with_files(
                GitErrorKind::BranchMismatch,
                "The source-marker repair changed at its final commit boundary. Nothing was committed or merged.",
                phase_mismatch_raw(*boundary, r), repair_files(*boundary)));
        }
        TRY_VOID(lock.release());
    }
    // Moves the ref and leaves index and files alone. That is why the staged repair is still there
    // if the branch has to go back.
    if (auto moved = move_branch(checkout, e.source_branch, commit, e.source_head); !moved)
        return op_error(GitErrorKind::BranchMismatch,
                        "The source branch moved while its verified marker repair was being finalized.", moved.error());

    auto lock = TRY(git::HeadLock::acquire(checkout));
    auto proof = query(checkout, e);
    // A source that already contained the base (an agent's own merge
    // committed with markers) is repaired into a head that contains the base
    // too: that head reads as completed, and it is as proven as a repaired one.
    bool const repaired = proof &&
                          (proof->phase == Phase::SourceRepaired || proof->phase == Phase::CompletedByAgent) &&
                          proof->source_head == commit && proof->marker_files.empty() && proof->dirty_files.empty();
    // The phase is not the whole test: the source head must be the very commit made here, with no
    // marker files and no dirty files.
    if (repaired) {
        TRY_VOID(lock.release());
        return SourceRepairResult{expected.source_branch, commit, e.source_head, e.base_head, r};
    }
    std::string const proof_text =
        proof ? fmt::format("phase={}, source={}, markers={}, dirty={}", merge_resolution_phase_debug_name(proof->phase),
                            proof->source_head, debug_list_form(proof->marker_files), debug_list_form(proof->dirty_files))
              : fmt::format("proof error: {} ({})", proof.error().message, proof.error().raw);
    (void)lock.release();
    // Moves the branch back only while it still names the repair commit, after the lock was
    // released for git's own use. If that fails too, the refusal carries both the failed proof and
    // git's reason.
    if (auto back = move_branch(checkout, e.source_branch, e.source_head, commit); !back)
        return op_error(GitErrorKind::Unknown,
                        "The source repair commit did not pass its final proof and its branch ref could not be "
                        "restored. The base branch was not changed.",
                        fmt::format("{}; rollback: {}", proof_text, back.error()));
    return op_error(GitErrorKind::Unknown,
                    "The source repair did not pass its final proof, so the source branch was restored. The staged "
                    "repair remains available; the base branch was not changed.",
                    proof_text);
}

}  // namespace ravel::handover
