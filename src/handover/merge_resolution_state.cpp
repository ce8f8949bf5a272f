/*
 * Works out how far a merge of the base into a source worktree has come by asking git afresh. The
 * query first settles the names, the branches and the two expected commits, then fills in the
 * state from HEAD, MERGE_HEAD, the unmerged paths and the markers. With a merge in progress,
 * merging_state picks the phase; without one, a marked source head still checked out goes to
 * repair_state, and otherwise the ancestry of the two expected heads decides. A git question left
 * unanswered ends the query with an error instead of a phase.
 */
#include "handover/merge_resolution_state.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/write_runners.h"
#include "handover/checkout_readers.h"
#include "handover/merge_guards.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;
using git::op_error;
using Phase = MergeResolutionPhase;

// The index sealed as a tree; the failure names which tree it was for.
std::expected<std::string, GitOpError> sealed_index_tree(std::filesystem::path const& checkout,
                                                        std::string_view failure) {
    // git write-tree refuses an index with unmerged entries, so merging_state asks for it only
    // once the conflicted list is empty. It moves no ref and changes no file in the checkout.
    auto run = git::read_git_text(checkout, {"write-tree"});
    if (!run) return git::refuse_unanswered(run.error());
    if (run->empty()) return op_error(GitErrorKind::Unknown, std::string(failure), "git write-tree named no tree");
    return normalize_object_id(*run);
}

// The resolution while MERGE_HEAD names a commit.
std::expected<void, GitOpError> merging_state(std::filesystem::path const& checkout, MergeResolutionState& state,
                                              std::string const& s, std::string const& b, std::string const& m) {
    auto x = TRY(unstaged_or_untracked_files(checkout));
    // A conflicted path is reported once, as conflicted: with a.c conflicted and a.c and b.c
    // unstaged, dirty_files ends up as b.c alone.
    std::erase_if(x, [&](std::string const& path) {
        return std::ranges::find(state.conflicted_files, path) != state.conflicted_files.end();
    });
    // HEAD stays where it was until a merge is committed, so a difference from the expected source
    // head means the branch moved under the merge.
    if (state.source_head != s)
        return op_error(GitErrorKind::BranchMismatch, "The source branch moved while its merge resolution was in progress.",
                        fmt::format("expected {}, found {}", s, state.source_head));
    if (m != b)
        return op_error(GitErrorKind::BranchMismatch, "A different base commit is being merged in this source worktree.",
                        fmt::format("expected MERGE_HEAD {}, found {}", b, m));
    state.dirty_files = std::move(x);
    // Conflicts outrank the rest, and the tree is sealed only when no path is conflicted, marked
    // or dirty. A file added with its markers still in it gives NeedsWork and no tree.
    if (!state.conflicted_files.empty()) {
        state.phase = Phase::Conflicts;
    } else if (!state.marker_files.empty() || !state.dirty_files.empty()) {
        state.phase = Phase::NeedsWork;
    } else {
        state.resolution_tree_sha = TRY(sealed_index_tree(checkout, "Git could not seal the resolved merge tree."));
        state.phase = Phase::ReadyToFinalize;
    }
    return {};
}

// A source head that itself carries markers, still checked out: whether a
// clean repair of it is staged.
std::expected<void, GitOpError> repair_state(std::filesystem::path const& checkout, MergeResolutionState& state,
                                             std::string const& s, std::string const& b) {
    auto x = TRY(unstaged_or_untracked_files(checkout));
    auto staged = TRY(sealed_index_tree(checkout, "Git could not inspect the staged source-marker repair."));
    auto source_tree = read_revision(checkout, s + "^{tree}");
    if (!source_tree) return git::refuse_unanswered(source_tree.error());
    if (!*source_tree)
        return op_error(GitErrorKind::Unknown, "Git could not verify the source tree before marker repair.",
                        fmt::format("{} names no tree", s));
    // No merge is in progress here, so a failing staged check is an error and is not put down to
    // unmerged entries.
    auto wm = TRY(working_resolution_marker_files(checkout, b, false));
    state.phase = Phase::NeedsWork;
    // Three things make the repair ready: the index differs from the source's own tree, nothing is
    // left outside the index, and no markers remain. An index equal to the source tree means no
    // repair is staged yet, so the phase stays NeedsWork.
    if (staged != **source_tree && x.empty() && wm.empty()) {
        state.phase = Phase::ReadyToRepair;
        state.resolution_tree_sha = staged;
    }
    // These replace the markers the caller found between commits, so the lists tell what is left
    // in the index and worktree. They are moved only after the test above has read them.
    state.marker_files = std::move(wm);
    state.dirty_files = std::move(x);
    return {};
}

}  // namespace

std::string_view merge_resolution_phase_debug_name(MergeResolutionPhase phase) {
    switch (phase) {
        case Phase::Conflicts: return "Conflicts";
        case Phase::ReadyToRepair: return "ReadyToRepair";
        case Phase::SourceRepaired: return "SourceRepaired";
        case Phase::ReadyToFinalize: return "ReadyToFinalize";
        case Phase::CompletedByAgent: return "CompletedByAgent";
        case Phase::AlreadyIntegrated: return "AlreadyIntegrated";
        case Phase::NeedsWork: return "NeedsWork";
    }
    return "NeedsWork";
}

std::expected<std::optional<std::string>, GitOpError> strict_merge_head(std::filesystem::path const& checkout) {
    // No merge: status 1, no word.
    auto head = git::read_git_lookup(checkout, {"rev-parse", "--quiet", "--verify", "MERGE_HEAD^{commit}"}, git::kQuietAbsence);
    if (!head) return git::refuse_unanswered(head.error());
    if (!*head || (*head)->empty()) return std::optional<std::string>();
    // The id is normalised so that merging_state can compare it with the base head as plain text.
    return std::optional<std::string>(normalize_object_id(**head));
}

std::expected<std::vector<std::string>, GitOpError> working_resolution_marker_files(
    std::filesystem::path const& checkout, std::string const& base, bool index_has_unmerged) {
    auto const options = diff_check_options();
    // Comparing the index with base rather than HEAD also finds markers the source branch had
    // already committed; the second run covers edits not yet staged.
    auto staged = git::read_git(checkout, {"diff", "--cached", "--check", "--no-ext-diff", base, "--"}, options);
    // The staged check of an index with unmerged entries may end with git's
    // words instead: it then found nothing it reports. A run that did not
    // end by itself is no answer either way.
    bool const staged_unmerged = !staged && index_has_unmerged && staged.error().cause == git::GitNoAnswer::Cause::Exit;
    if (!staged && !staged_unmerged) return git::refuse_unanswered(staged.error());
    auto unstaged = git::read_git(checkout, {"diff", "--check", "--no-ext-diff", "--"}, options);
    if (!unstaged) return git::refuse_unanswered(unstaged.error());
    auto found = staged ? marker_files_from_check(utf8_lossy(staged->out), utf8_lossy(staged->err))
                        : std::vector<std::string>{};
    auto more = marker_files_from_check(utf8_lossy(unstaged->out), utf8_lossy(unstaged->err));
    found.insert(found.end(), more.begin(), more.end());
    // unique drops only neighbours, so the sort must come first: b.c and a.c from the index and
    // b.c from the worktree become a.c, b.c.
    std::ranges::sort(found);
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
}

std::expected<MergeResolutionState, GitOpError> get_merge_resolution_state_inner(
    std::filesystem::path const& checkout, std::string const& source_branch_arg, std::string const& expected_source_head,
    std::string const& base_branch_arg, std::string const& expected_base_head) {
    if (auto const check = git::check_work_tree(checkout); !check.readable()) return git::not_a_work_tree(check);
    std::string const source_branch(trim(source_branch_arg));
    std::string const base_branch(trim(base_branch_arg));
    if (source_branch.empty() || base_branch.empty())
        return op_error(GitErrorKind::InvalidName, "Both the source and base branch names are required.");
    TRY_VOID(ensure_handover_branch(checkout, source_branch));
    auto const s = TRY(require_existing_git_object(checkout, "expected source HEAD", expected_source_head, "commit"));
    auto const b = TRY(require_existing_git_object(checkout, "expected base HEAD", expected_base_head, "commit"));
    // The tip itself is dropped, so a base branch that has moved on since expected_base_head is
    // not an error here.
    TRY_VOID(strict_local_branch_tip(checkout, base_branch));
    auto const h = TRY(strict_handover_head(checkout));
    auto const t = TRY(strict_local_branch_tip(checkout, source_branch));
    if (t != h)
        return op_error(GitErrorKind::BranchMismatch, "The source branch and its worktree no longer name the same commit.",
                        fmt::format("branch tip {}, worktree HEAD {}", t, h));

    MergeResolutionState state;
    state.source_branch = source_branch;
    state.source_head = h;
    state.base_head = b;
    auto const m = TRY(strict_merge_head(checkout));
    state.conflicted_files = TRY(unmerged_paths(checkout));
    // A status git could not read is never a clean checkout.
    auto const d = TRY(git::dirty_files_checked(checkout));
    state.marker_files = m ? TRY(working_resolution_marker_files(checkout, b, !state.conflicted_files.empty()))
                           : TRY(conflict_marker_files_between(checkout, b, h));

    if (m) {
        TRY_VOID(merging_state(checkout, state, s, b, *m));
        state.merge_head = m;
        return state;
    }

    // Outside a merge the markers above are those between the base and HEAD.
    auto const source_markers = h == s ? state.marker_files : TRY(conflict_marker_files_between(checkout, b, s));
    if (h == s && !source_markers.empty()) {
        TRY_VOID(repair_state(checkout, state, s, b));
        return state;
    }
    bool const source_contained = TRY(git::strict_is_ancestor(checkout, s, h));
    bool const base_contained = TRY(git::strict_is_ancestor(checkout, b, h));
    bool const busy = !state.marker_files.empty() || !d.empty();
    // NeedsWork holds unless a case below proves more; a HEAD that no longer contains the expected
    // source head stays there.
    state.phase = Phase::NeedsWork;
    if (h == s) {
        if (base_contained && !busy) state.phase = Phase::AlreadyIntegrated;
    } else if (source_contained) {
        if (base_contained && !busy) state.phase = Phase::CompletedByAgent;
        // Markers in the expected source head but none at HEAD mean a later commit removed them.
        // With the base not yet merged that is SourceRepaired; once it is merged, the line above
        // gives CompletedByAgent.
        if (!base_contained && !busy && !source_markers.empty()) state.phase = Phase::SourceRepaired;
    }
    state.dirty_files = d;
    return state;
}

}  // namespace ravel::handover
