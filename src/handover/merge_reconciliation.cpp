/*
 * Decides whether a base branch that has moved now names the guarded merge of the source branch,
 * and brings a stale checkout of it up to date. The commit itself is judged first without a lock:
 * its parents must be the old base and the source tip, its tree the one rebuilt from those two.
 * Branches and HEAD are then read again under the HEAD lock, because they may have moved
 * meanwhile. The checkout's files are rewritten only when index and files both still match the old
 * base. A last round of reads under the same lock must agree before the result is returned.
 */
#include "handover/merge_reconciliation.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/result.h"
#include "core/text.h"
#include "git/branch_references.h"
#include "git/exit_answers.h"
#include "git/git_read.h"
#include "git/git_runner.h"
#include "git/head_lock.h"
#include "git/repository_check.h"
#include "handover/checkout_readers.h"
#include "handover/handover_merge.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;

// Returns std::unexpected rather than the error itself, so that a refusal can be returned directly
// whatever value type the function has.
std::unexpected<GitOpError> reconcile_error(GitErrorKind kind, std::string message, std::string raw = {},
                                            std::vector<std::string> files = {}) {
    return std::unexpected(GitOpError{kind, std::move(message), std::move(raw), std::move(files)});
}

constexpr std::string_view kBaseMoved = "The base branch moved while the accepted merge was being reconciled.";

// The checkout's index tree as "git write-tree" gives it, kept in the index
// as the reconciliation's own git would keep it; git's words where it refused
// (an index with unresolved entries), or the refusal naming a run git gave no
// answer to.
std::expected<std::expected<std::string, std::string>, GitOpError> index_tree(std::filesystem::path const& project) {
    using Tree = std::expected<std::string, std::string>;
    auto run = git::read_git(project, {"write-tree"},
                             {.index_use = git::IndexUse::AsWritesCommand, .answers = {git::kUnwritableIndex}});
    if (!run) return git::refuse_unanswered(run.error());
    // Git's refusal becomes the inner error, which the caller holds as an ordinary value: it
    // matches neither wanted tree and ends up as the text of the dirty checkout refusal. The outer
    // error, above, stops the reconciliation. A run that succeeds but prints nothing counts as a
    // refusal, since there is no id to compare.
    if (run->code != 0 || run->text().empty()) return Tree(std::unexpected(std::string(trim(run->err))));
    return Tree(normalize_object_id(run->text()));
}

}  // namespace

std::expected<MergeHandoverResult, GitOpError> reconcile_handover_merge_inner(
    std::filesystem::path const& project, std::string const& source_branch_arg, std::string const& source_tip_arg,
    std::string const& expected_base_branch, std::string const& expected_base_head) {
    if (auto const check = git::check_work_tree(project); !check.readable()) return git::not_a_work_tree(check);
    std::string const source_branch(trim(source_branch_arg));
    std::string const base_branch(trim(expected_base_branch));
    // Tested after trimming, so a name made of blanks is refused too.
    if (source_branch.empty() || base_branch.empty())
        return reconcile_error(GitErrorKind::InvalidName, "Both the source and destination branch names are required.");
    std::string const s = TRY(git::require_full_commit_id("source tip", source_tip_arg));
    std::string const p = TRY(git::require_full_commit_id("expected base HEAD", expected_base_head));

    auto source_now = TRY(strict_local_branch_tip(project, source_branch));
    // Equality is asked for, not ancestry: a source branch that merely gained a commit since the
    // handover is refused as well.
    if (source_now != s)
        return reconcile_error(GitErrorKind::BranchMismatch,
                               "The source branch no longer matches the reviewed handover commit.",
                               fmt::format("expected {}, found {}", s, source_now));
    std::string const m = TRY(strict_local_branch_tip(project, base_branch));
    // A base that still names its old head means the merge did not land, which the caller must be
    // able to tell from a base that went somewhere else.
    if (m == p)
        return reconcile_error(GitErrorKind::BranchMismatch,
                               "The guarded merge was not accepted; the base branch still points at its previous commit.",
                               fmt::format("{} still points at {}", base_branch, p));
    auto parents_run = git::read_git_text(project, {"rev-list", "--parents", "-n", "1", m});
    if (!parents_run) return git::refuse_unanswered(parents_run.error());
    std::optional<std::vector<std::string>> parents;
    // Empty output leaves parents unset; that fails the comparison below and is shown as None.
    if (!parents_run->empty()) parents = parse_parent_list(*parents_run);
    // The order counts. The guarded merge has the old base as first parent, so {p, s} passes,
    // while {s, p} (the base merged into the source), a lone {s} or a third parent is refused.
    if (!parents || *parents != std::vector<std::string>{p, s})
        return reconcile_error(GitErrorKind::BranchMismatch,
                               "The base branch moved, but not to the exact guarded handover merge. The competing "
                               "state was kept.",
                               fmt::format("expected parents {}, found {}", debug_list_form({p, s}),
                                           parents ? fmt::format("Some({})", debug_list_form(*parents)) : "None"));
    // The right parents do not prove the right contents, as a merge commit can carry any tree. The
    // tree is therefore built again from the two commits and compared with the one m holds.
    std::string const t = TRY(build_handover_merge_tree(project, s, p));
    auto tree_run = read_revision(project, m + "^{tree}");
    if (!tree_run) return git::refuse_unanswered(tree_run.error());
    std::optional<std::string> const merged_tree = *tree_run;
    // An answer that names no tree is an unset optional, which differs from t and so is refused
    // here.
    if (merged_tree != t)
        return reconcile_error(GitErrorKind::BranchMismatch,
                               "The base branch merge has different contents from the reviewed handover. The "
                               "competing state was kept.",
                               fmt::format("expected tree {}, found {}", t, optional_debug_form(merged_tree)));
    // The checks above were made on the fixed id m; this one finds out whether the branch still
    // names it.
    if (TRY(strict_local_branch_tip(project, base_branch)) != m)
        return reconcile_error(GitErrorKind::BranchMismatch, std::string(kBaseMoved),
                               fmt::format("{} no longer points at {}", base_branch, m));
    if (!TRY(git::strict_is_ancestor(project, s, m)))
        return reconcile_error(GitErrorKind::UnmergedBranch,
                               "The reconciled destination does not contain the reviewed source commit.",
                               fmt::format("{} is not an ancestor of {}", s, m));
    // The old base's tree is needed further down to recognise a checkout whose index was left
    // behind when the branch moved.
    auto previous_tree = read_revision(project, p + "^{tree}");
    if (!previous_tree) return git::refuse_unanswered(previous_tree.error());
    if (!*previous_tree)
        return reconcile_error(GitErrorKind::Unknown, "Git could not verify the previous base tree during merge recovery.",
                               fmt::format("{} names no tree", p));
    std::string const pt = **previous_tree;

    // Held through the repeated reads, the possible rewrite of the files and the final proof. What
    // was read before this point may be out of date, so both branch tips are compared once more.
    auto lock = TRY(git::HeadLock::acquire(project));
    if (TRY(strict_local_branch_tip(project, source_branch)) != s)
        return reconcile_error(GitErrorKind::BranchMismatch,
                               "The source branch moved while the accepted merge was being reconciled.",
                               fmt::format("{} no longer points at {}", source_branch, s));
    if (TRY(strict_local_branch_tip(project, base_branch)) != m)
        return reconcile_error(GitErrorKind::BranchMismatch, std::string(kBaseMoved),
                               fmt::format("{} no longer points at {}", base_branch, m));
    auto checkout_branch = TRY(optional_handover_branch(project));
    // A checkout for which no branch was read holds an unset optional and is refused here too.
    if (checkout_branch != base_branch)
        return reconcile_error(GitErrorKind::BranchMismatch,
                               "The accepted merge is present, but this checkout no longer holds the expected base "
                               "branch. No checkout files were changed.",
                               fmt::format("expected checkout branch {}, found {}", debug_quote(base_branch),
                                           optional_debug_form(checkout_branch)));
    if (TRY(strict_handover_head(project)) != m)
        return reconcile_error(GitErrorKind::BranchMismatch,
                               "The base checkout no longer names the exact accepted merge. No checkout files were "
                               "changed.",
                               fmt::format("expected checkout HEAD {}", m));

    auto d1 = TRY(dirty_files_against_tree(project, m));
    auto x = TRY(index_tree(project));
    // There are three cases. With no difference from m and index tree t the checkout is already
    // synchronised and nothing is written. With no difference from p and index tree pt it is
    // merely stale. Everything else counts as additional changes and is left alone. Both the files
    // and the index are asked about, because a change may be in one and not in the other.
    if (!(d1.empty() && x && *x == t)) {
        auto d2 = TRY(dirty_files_against_tree(project, p));
        if (d2.empty() && x && *x == pt) {
            // The two-tree form takes the index from p to m and, with -u, the files too; git
            // refuses it rather than overwrite local changes. No ref needs to move, since HEAD
            // already resolves to m.
            auto moved = git::run_git_full(project, {"read-tree", "-m", "-u", p, m});
            if (!moved.success)
                return reconcile_error(GitErrorKind::Unknown,
                                       "The accepted merge is present, but its exact stale base checkout could not be "
                                       "synchronized. No source cleanup should run.",
                                       moved.stderr_text);
        } else {
            std::vector<std::string> files = d1;
            files.insert(files.end(), d2.begin(), d2.end());
            // A file that differs from both trees is in both lists, and std::unique drops
            // neighbours only, so the sort has to come first: {b, a} and {b} become {a, b}.
            std::ranges::sort(files);
            files.erase(std::unique(files.begin(), files.end()), files.end());
            return reconcile_error(GitErrorKind::DirtyTree,
                                   "The accepted merge is present, but the base checkout has additional changes. They "
                                   "were preserved; merge recovery did not rewrite the checkout.",
                                   x ? fmt::format("index tree {}, expected old {} or merged {}", *x, pt, t) : x.error(),
                                   std::move(files));
        }
    }

    // The final proof, after the checkout may have been synchronised: a read
    // git gave no answer to says so.
    auto const proven = [&]<class T>(std::expected<T, GitOpError> read) -> std::expected<T, GitOpError> {
        // A template because the five reads below have different value types; a successful read
        // passes through unchanged.
        if (!read)
            return std::unexpected(told_after_change(
                read.error(), "The accepted merge could not prove a synchronized base checkout. No source cleanup "
                              "should run."));
        return read;
    };
    auto final_branch = TRY(proven(optional_handover_branch(project)));
    auto final_head = TRY(proven(strict_handover_head(project)));
    auto final_base = TRY(proven(strict_local_branch_tip(project, base_branch)));
    auto d3 = TRY(proven(dirty_files_against_tree(project, m)));
    auto y = TRY(proven(index_tree(project)));
    // All five values are read before they are compared, so that the refusal can show them side by
    // side, whichever one was wrong.
    if (final_branch != base_branch || final_head != m || final_base != m || !d3.empty() || !y || *y != t)
        return reconcile_error(GitErrorKind::Unknown,
                               "The accepted merge could not prove a synchronized base checkout. No source cleanup "
                               "should run.",
                               fmt::format("branch={}, head={}, base={}, index={}, expected tree={}",
                                           optional_debug_form(final_branch), final_head, final_base, y ? *y : y.error(), t),
                               std::move(d3));
    // A lock that could not be released is reported as an error, even though the merge was proven.
    if (auto released = lock.release(); !released) return std::unexpected(released.error());
    return MergeHandoverResult{base_branch, s, p, m};
}

}  // namespace ravel::handover
