#include "handover/guarded_merge.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/checkout_index_lock.h"
#include "git/git_runner.h"
#include "git/head_lock.h"
#include "git/move_settlement.h"
#include "git/repository_check.h"
#include "git/users_changes.h"
#include "git/write_intent.h"
#include "git/write_runners.h"
#include "handover/branch_move.h"
#include "handover/checkout_readers.h"
#include "handover/handover_merge.h"
#include "handover/merge_guards.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;

std::unexpected<GitOpError> merge_error(GitErrorKind kind, std::string message, std::string raw = {},
                                        std::vector<std::string> files = {}) {
    return std::unexpected(GitOpError{kind, std::move(message), std::move(raw), std::move(files)});
}

std::string expected_found(std::string const& expected, std::string const& found) {
    return fmt::format("expected {}, found {}", expected, found);
}

// A second HEAD read for a raw text: the id quoted, or the read's error.
std::string head_debug(std::filesystem::path const& project) {
    auto head = strict_handover_head(project);
    return head ? debug_quote(*head) : fmt::format("Err({})", head.error().message);
}

// What a verification read of a synchronised merge that git gave no answer
// to leaves: the merge stands, unproven.
constexpr std::string_view kMergedUnproven =
    "The base ref was merged, but it could not be verified. No source cleanup was attempted.";

struct Identity {
    std::filesystem::path const& project;
    std::string const& base_branch;
    std::string const& base_head;
    std::string const& source_branch;
    std::string const& source_tip;
};

// The three proofs of the reviewed state at the boundary, before the lock.
std::expected<void, GitOpError> boundary_before_lock(Identity const& id) {
    auto const current = TRY(optional_handover_branch(id.project));
    bool const on_base = current && *current == id.base_branch;
    if (on_base) {
        auto head = TRY(strict_handover_head(id.project));
        if (head != id.base_head)
            return merge_error(GitErrorKind::BranchMismatch,
                               "The base branch changed at the guarded merge boundary. The source worktree and branch "
                               "were kept.",
                               fmt::format("expected checkout HEAD {}, found {}", id.base_head, head_debug(id.project)));
    }
    auto base_tip = TRY(strict_local_branch_tip(id.project, id.base_branch));
    if (base_tip != id.base_head)
        return merge_error(GitErrorKind::BranchMismatch,
                           "The base branch changed at the guarded merge boundary. The competing branch state was kept.",
                           expected_found(id.base_head, base_tip));
    auto source = TRY(strict_local_branch_tip(id.project, id.source_branch));
    if (source != id.source_tip)
        return merge_error(GitErrorKind::BranchMismatch,
                           "The source branch changed at the guarded merge boundary. Review it again before merging.",
                           expected_found(id.source_tip, source));
    if (on_base) {
        auto dirty = TRY(dirty_files_against_tree(id.project, id.base_head));
        if (!dirty.empty())
            return merge_error(GitErrorKind::DirtyTree,
                               "The base checkout changed at the guarded merge boundary. Save or discard those changes "
                               "first.",
                               "", std::move(dirty));
    }
    return {};
}

// What the base checkout holds against the base HEAD, read while git's
// index lock is held: its changed and untracked files, and every path whose
// index entry is not the base HEAD's (a switch, commit or reset of the
// user's that wrote the index and waits to move HEAD, with the files as
// they were).
std::expected<std::vector<std::string>, GitOpError> changes_against(std::filesystem::path const& project,
                                                                    std::string const& base_head) {
    auto paths = TRY(dirty_files_against_tree(project, base_head));
    auto const staged = TRY(staged_files_against_tree(project, base_head));
    paths.insert(paths.end(), staged.begin(), staged.end());
    std::sort(paths.begin(), paths.end());
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
    return paths;
}

// The same proofs under the first HEAD lock and git's index lock, in their
// under-lock words; on base, the index proven too. Whether the checkout is
// on the base.
std::expected<bool, GitOpError> boundary_under_lock(Identity const& id) {
    auto const current = TRY(optional_handover_branch(id.project));
    bool const on_base = current && *current == id.base_branch;
    if (on_base && TRY(strict_handover_head(id.project)) != id.base_head)
        return merge_error(GitErrorKind::BranchMismatch,
                           "The base checkout changed at the guarded merge boundary. The source worktree and branch "
                           "were kept.",
                           fmt::format("expected checkout HEAD {}", id.base_head));
    if (TRY(strict_local_branch_tip(id.project, id.base_branch)) != id.base_head ||
        TRY(strict_local_branch_tip(id.project, id.source_branch)) != id.source_tip)
        return merge_error(GitErrorKind::BranchMismatch,
                           "A branch moved at the guarded merge boundary. The competing state and source worktree were "
                           "kept.",
                           "source or destination ref changed while acquiring HEAD.lock");
    if (on_base) {
        auto changed = TRY(changes_against(id.project, id.base_head));
        if (!changed.empty())
            return merge_error(GitErrorKind::DirtyTree,
                               "The base checkout changed at the guarded merge boundary. Save or discard those changes "
                               "first.",
                               "", std::move(changed));
    }
    return on_base;
}

// Gives up git's index lock of the merge; a lock that stayed blocks the
// user's git, so it is an error.
std::expected<void, GitOpError> release_index(std::optional<git::CheckoutIndexLock>& index) {
    if (!index) return {};
    auto released = index->release();
    index.reset();
    if (released) return {};
    return merge_error(GitErrorKind::Unknown,
                       "The guarded Git transaction was verified, but its checkout lock could not be released. No "
                       "source cleanup was authorized.",
                       released.error());
}

}  // namespace

std::expected<MergeHandoverResult, GitOpError> merge_handover_guarded_inner(
    std::filesystem::path const& project, std::string const& source_branch_in, std::string const& source_tip_in,
    std::string const& expected_base_branch, std::string const& expected_base_head) {
    if (auto const check = git::check_work_tree(project); !check.readable()) return git::not_a_work_tree(check);
    std::string const source_branch(trim(source_branch_in));
    std::string const base_branch(trim(expected_base_branch));
    if (source_branch.empty() || base_branch.empty())
        return merge_error(GitErrorKind::InvalidName, "Both the source and destination branch names are required.");
    auto const source_tip = TRY(git::require_full_commit_id("source tip", source_tip_in));
    auto const base_head = TRY(git::require_full_commit_id("expected base HEAD", expected_base_head));
    Identity const id{project, base_branch, base_head, source_branch, source_tip};
    // A synchronisation of this checkout that a kill cut short (this merge's
    // or a branch move's) is settled before anything is proven.
    git::recover_interrupted_intents(kBranchMoveIntent, project, recover_branch_move);

    // Preconditions: nothing is changed yet.
    auto const current = TRY(strict_handover_branch(project));
    if (current != base_branch)
        return merge_error(GitErrorKind::BranchMismatch,
                           fmt::format("The merge destination moved from \"{}\" to \"{}\".", base_branch, current),
                           fmt::format("expected branch {}, found {}", debug_quote(base_branch), debug_quote(current)));
    if (auto head = TRY(strict_handover_head(project)); head != base_head)
        return merge_error(GitErrorKind::BranchMismatch,
                           "The base branch changed before the guarded merge. The source worktree and branch were kept.",
                           expected_found(base_head, head));
    if (auto tip = TRY(strict_local_branch_tip(project, source_branch)); tip != source_tip)
        return merge_error(GitErrorKind::BranchMismatch,
                           "The source branch changed after the handover was committed. Review it again before merging.",
                           expected_found(source_tip, tip));
    auto dirty = TRY(git::dirty_files_checked(project, git::IndexUse::AsWritesCommand));
    if (!dirty.empty())
        return merge_error(GitErrorKind::DirtyTree,
                           "The base checkout changed before the guarded merge. Save or discard those changes first.", "",
                           std::move(dirty));
    if (TRY(merge_head_present(project)))
        return merge_error(GitErrorKind::MergeConflict, "Another merge is already in progress on the base checkout.",
                           "MERGE_HEAD exists before Merge & Handover");
    auto markers = TRY(conflict_marker_files_between(project, base_head, source_tip));
    if (!markers.empty())
        return merge_error(GitErrorKind::MergeConflict,
                           "The source branch still contains conflict markers. The base branch was not changed.",
                           "git diff --check found leftover conflict markers in the reviewed source", std::move(markers));

    auto const merge = TRY(build_handover_merge(project, source_branch, source_tip, base_branch, base_head));

    TRY_VOID(boundary_before_lock(id));
    // The second HEAD lock, git's index lock and the journal of the
    // checkout's synchronisation, given up in the reverse order on every
    // way out: the journal goes while the locks stand, git's index lock
    // before HEAD's. git's index lock is taken right after the first HEAD
    // lock and kept until the checkout holds the merge (HEAD's is given up
    // for the ref update in between, which git locks HEAD for): no switch,
    // commit or reset of the user's writes the index meanwhile, and one that
    // wrote it before, waiting to move HEAD, is seen by the proofs.
    std::optional<git::HeadLock> lock;
    std::optional<git::CheckoutIndexLock> index;
    std::optional<git::WriteIntent> journal;
    // While the index and files are to follow the base branch to the merge,
    // the journal says so: a kill in between is brought wholly to the merge
    // or back to the base HEAD at the next start (recover_branch_move).
    BranchMove const sync{base_branch, base_head, merge.commit, CheckoutFollows::IndexAndFiles};
    auto const begin_journal = [&]() -> std::expected<void, GitOpError> {
        auto details = branch_move_details(sync, *index);
        if (!details)
            return std::unexpected(
                GitOpError::make(GitErrorKind::Unknown, std::string(git::kCheckoutBusyMessage), details.error()));
        journal.emplace(TRY(git::WriteIntent::begin_at(kBranchMoveIntent, index->top(), std::move(*details))));
        return {};
    };
    // The ref the merge moves: where the checkout is on the base, the one
    // HEAD names itself, so git writes HEAD's reflog and that of every
    // symbolic ref on the way to the base, read while HEAD is locked.
    std::string ref = "refs/heads/" + base_branch;
    {
        auto first = TRY(git::HeadLock::acquire(project));
        auto proven = [&]() -> std::expected<void, GitOpError> {
            index.emplace(TRY(git::CheckoutIndexLock::acquire(project)));
            git::sweep_stranded_private_indexes(index->index_path());
            bool const on_base = TRY(boundary_under_lock(id));
            ref = git::ref_moving_branch(project, base_branch);
            if (on_base) TRY_VOID(begin_journal());
            return {};
        }();
        if (!proven) {
            journal.reset();
            auto released = release_index(index);
            auto head_released = first.release();
            if (released && !head_released) released = std::unexpected(head_released.error());
            auto e = proven.error();
            if (!released) {
                e.message += " Its checkout lock also could not be released; no ref was changed.";
                e.raw = fmt::format("{}; lock release: {} ({})", e.raw, released.error().message, released.error().raw);
            }
            return std::unexpected(std::move(e));
        }
        if (auto released = first.release(); !released) return std::unexpected(released.error());
    }

    auto moved = git::run_git_full(project, {"update-ref", ref, merge.commit, base_head});
    if (!moved.success)
        return merge_error(GitErrorKind::BranchMismatch,
                           "The base branch changed at the guarded merge boundary. The competing branch state was kept.",
                           moved.stderr_text);
    // From here the base branch carries the merge; a rollback moves it back
    // only while nobody moved it since, with HEAD's lock given up for it
    // (git locks HEAD for the update) and git's index lock kept. The journal
    // goes once the branch is back; while it is not, the next start settles
    // the checkout.
    auto rollback = [&] {
        lock.reset();
        auto back = git::run_git_full(project, {"update-ref", ref, base_head, merge.commit});
        if (!back.success && journal) journal->keep();
        journal.reset();
        return back;
    };

    auto acquired = git::HeadLock::acquire(project);
    if (!acquired) {
        auto back = rollback();
        auto raw = fmt::format("lock: {} ({}); rollback: {}", acquired.error().message, acquired.error().raw,
                               back.success ? std::string("ok") : back.stderr_text);
        if (back.success)
            return merge_error(GitErrorKind::Unknown,
                               "The checkout identity lock could not be acquired after the guarded ref update, so the "
                               "base branch was restored. The source worktree and branch were kept.",
                               raw);
        return merge_error(GitErrorKind::Unknown,
                           "The base ref was merged, but its checkout identity lock could not be acquired and the ref "
                           "could not be rolled back. No source cleanup was attempted.",
                           raw);
    }
    lock.emplace(std::move(*acquired));
    // A read here that git gave no answer to proves nothing of the checkout:
    // the base branch goes back by compare-and-swap, which needs no proof,
    // and the answer names the run. Another failure is returned as it stands.
    auto const unproven = [&](GitOpError const& error) -> std::unexpected<GitOpError> {
        if (!is_no_answer_refusal(error)) return std::unexpected(error);
        auto back = rollback();
        if (back.success)
            return merge_error(GitErrorKind::Unknown,
                               fmt::format("{}\nThe base branch was restored. The source worktree and branch were "
                                           "kept.",
                                           error.raw),
                               error.raw);
        return merge_error(GitErrorKind::Unknown,
                           fmt::format("{}\nThe base ref was merged, but it could not be rolled back. No source "
                                       "cleanup was attempted.",
                                       error.raw),
                           fmt::format("{}; rollback: {}", error.raw, back.stderr_text));
    };
    auto const now_on = optional_handover_branch(project);
    if (!now_on) return unproven(now_on.error());
    if (*now_on && **now_on == base_branch) {
        auto head = strict_handover_head(project);
        if (!head && is_no_answer_refusal(head.error())) return unproven(head.error());
        if (!head || *head != merge.commit)
            return merge_error(GitErrorKind::BranchMismatch,
                               "The base checkout changed after the guarded ref update. No checkout synchronization or "
                               "source cleanup was attempted.",
                               fmt::format("expected checkout HEAD {}, found {}", merge.commit, head_debug(project)));
        auto changed = changes_against(project, base_head);
        if (!changed) return unproven(changed.error());
        if (!changed->empty()) {
            auto back = rollback();
            if (back.success)
                return merge_error(GitErrorKind::DirtyTree,
                                   "The base checkout changed while the merge was being synchronized. Every local edit "
                                   "was preserved and the base ref was restored.",
                                   back.stderr_text, std::move(*changed));
            return merge_error(GitErrorKind::Unknown,
                               "The base ref was merged, but a concurrent checkout edit prevented synchronization and "
                               "the ref could not be rolled back. No source cleanup was attempted.",
                               back.stderr_text, std::move(*changed));
        }
        // git's refusing two-tree read on a private copy of the locked
        // index, its result placed as the index while both locks stand; a
        // proof git gave no answer to places nothing.
        auto const moved_away = [&]() -> std::optional<std::string> {
            auto const holds = read_checkout_at(project, base_branch, merge.commit);
            if (!holds) return holds.error().message();
            if (*holds) return std::nullopt;
            return fmt::format("expected checkout HEAD {}, found {}", merge.commit, head_debug(project));
        };
        std::optional<std::string> unsynced;
        if (!journal)
            if (auto begun = begin_journal(); !begun)
                unsynced = fmt::format("{} ({})", begun.error().message, begun.error().raw);
        if (!unsynced) {
            if (auto read = git::read_two_trees(*index, base_head, merge.commit, moved_away); !read) {
                unsynced = read.error().detail;
                // What the read may have written goes back before the branch.
                (void)journal->advance(branch_move_back_details(journal->record().details));
                auto restored = git::settle_move_files(*index, base_head, merge.commit, git::MoveSide::From, moved_away);
                if (!restored) {
                    journal->keep();
                    return merge_error(
                        GitErrorKind::Unknown,
                        "The base ref was merged, but its checkout could not be synchronized or rolled back. No "
                        "source cleanup was attempted.",
                        fmt::format("sync error: {}; rollback error: the files could not be put back: {}", *unsynced,
                                    restored.error().detail));
                }
            }
        }
        if (unsynced) {
            auto back = rollback();
            if (back.success)
                return merge_error(GitErrorKind::Unknown,
                                   "The merge checkout could not be synchronized, so the base branch was restored. The "
                                   "source worktree and branch were kept.",
                                   *unsynced);
            return merge_error(GitErrorKind::Unknown,
                               "The base ref was merged, but its checkout could not be synchronized or rolled back. No "
                               "source cleanup was attempted.",
                               fmt::format("sync error: {}; rollback error: {}", *unsynced, back.stderr_text));
        }
        if (auto settled = journal->settle(); !settled)
            spdlog::warn("[handover] the merge of {} into {} is synchronized, but {} ({})", source_branch, base_branch,
                         settled.error().message, settled.error().raw);
    }
    journal.reset();

    // The verification: the merge stands whatever it finds.
    auto const merged_tip = strict_local_branch_tip(project, base_branch);
    if (!merged_tip) return std::unexpected(told_after_change(merged_tip.error(), kMergedUnproven));
    auto const& tip = *merged_tip;
    if (tip != merge.commit)
        return merge_error(GitErrorKind::BranchMismatch,
                           "The base branch moved immediately after the guarded merge. No source cleanup was attempted.",
                           expected_found(merge.commit, tip));
    auto tree = read_revision(project, merge.commit + "^{tree}");
    if (!tree) return std::unexpected(told_after_change(git::unanswered(tree.error()), kMergedUnproven));
    if (*tree != merge.tree)
        return merge_error(GitErrorKind::Unknown,
                           "The guarded merge commit no longer has the verified merge tree. No source cleanup was "
                           "attempted.",
                           fmt::format("expected tree {}, found {}", merge.tree, optional_debug_form(*tree)));
    if (!TRY(git::strict_is_ancestor(project, source_tip, tip)))
        return merge_error(GitErrorKind::UnmergedBranch,
                           "Git returned from merge, but the reviewed source commit is not in the destination history. "
                           "No source cleanup was attempted.",
                           fmt::format("{} is not an ancestor of {}", source_tip, tip));
    TRY_VOID(release_index(index));
    TRY_VOID(lock->release());
    return MergeHandoverResult{base_branch, source_tip, base_head, tip};
}

}  // namespace ravel::handover
