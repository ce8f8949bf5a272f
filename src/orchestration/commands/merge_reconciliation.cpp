/*
 * Works through a recorded merge as a chain of proofs, then makes the merge only if none of them
 * settled it. Under the repository write lock it checks the work tree, the checked-out branch and
 * the presence of both recorded commits, and then compares HEAD with the recorded target. A moved
 * HEAD is either recognised as the finished merge or refused. An unmoved HEAD either holds the
 * source already or leads on to the merge call, made after the lock's scope has closed.
 */
#include "orchestration/commands/merge_reconciliation.h"

#include <fmt/format.h>

#include <optional>

#include "git/branch_references.h"
#include "git/git_read.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git_write/merge.h"

namespace ravel::commands::orchestration {

using git::GitErrorKind;
using git::op_error;

// The placeholders are filled by position, and the branch pair is passed twice because the subject
// and the first trailer both use it. For feature into main the subject reads "Merge feature into
// main" and that trailer ends in "feature -> main"; the two commits follow, source before target.
std::string orchestration_merge_recovery_message(RecordedOrchestrationMerge const& m) {
    return fmt::format(
        "Merge {} into {}\n\n"
        "Re-applied by Ravelthorn while reconciling a durable orchestration\n"
        "merge intent whose result was never recorded. The merge is pinned to\n"
        "the exact reviewed parents below, so recovery cannot integrate a\n"
        "different tree than the one that was approved.\n\n"
        "Ravelthorn-Merge: {} -> {}\n"
        "Ravelthorn-Merge-Source: {}\n"
        "Ravelthorn-Merge-Target: {}\n"
        "Ravelthorn-Recovery: reconciled orchestration merge intent",
        m.source_branch, m.target_branch, m.source_branch, m.target_branch, m.source_sha, m.target_sha);
}

namespace {

// Whether sha names a commit here: git answers one it does not have with
// status 128, "fatal: Not a valid object name".
git::GitRead<bool> commit_exists(std::filesystem::path const& project, std::string const& sha) {
    // The ^{commit} suffix makes git resolve the id to a commit, so a tree or blob with that id
    // does not count. The message text is matched along with the status because git also exits
    // with 128 for other fatal errors, which must stay errors and not become "missing".
    auto run = git::read_git(project, {"cat-file", "-e", sha + "^{commit}"},
                             {.answers = {{128, "Not a valid object name"}}});
    if (!run) return std::unexpected(std::move(run.error()));
    return run->code == 0;
}

}  // namespace

std::expected<git::GitOpResult, git::GitOpError> reconcile_orchestration_merge(std::filesystem::path const& project,
                                                                               RecordedOrchestrationMerge const& m) {
    {
        // Held to the end of this block, so the branch, the commits and HEAD are read with other
        // holders of the lock kept out.
        auto write = git::lock_repo_write(project);
        if (auto const check = git::check_work_tree(project); !check.readable()) return git::not_a_work_tree(check);
        auto read_branch = git::read_checked_out_branch(project);
        if (!read_branch) return git::refuse_unanswered(read_branch.error());
        auto const& branch = *read_branch;
        // An empty answer means git did reply but HEAD is on no branch, so there is no name to
        // compare with the recorded target.
        if (!branch)
            return op_error(GitErrorKind::DetachedHead, "Cannot reconcile the orchestration merge from a detached HEAD.");
        // Nothing is switched here. With an intent for main and dev checked out, the refusal's
        // detail is "expected main, found dev".
        if (*branch != m.target_branch)
            return op_error(GitErrorKind::StalePreview,
                            "The merge destination branch changed while recovering a durable merge intent.",
                            fmt::format("expected {}, found {}", m.target_branch, *branch));
        // Both commits must exist before the ancestry questions below, which have no yes or no for
        // a missing one. The side label only serves the detail text.
        for (auto [side, sha] : {std::pair{"source", &m.source_sha}, std::pair{"target", &m.target_sha}}) {
            auto exists = commit_exists(project, *sha);
            if (!exists) return git::refuse_unanswered(exists.error());
            if (!*exists)
                return op_error(GitErrorKind::StalePreview,
                                "The durable merge proof references a commit that is no longer available.",
                                fmt::format("missing {} commit {}", side, *sha));
        }
        // Covers a failed read and a repository without a first commit; the second has no error to
        // quote, so its detail is empty.
        auto read_head = git::read_head_commit(project);
        if (!read_head || !*read_head)
            return op_error(GitErrorKind::Unknown, "Cannot read the merge destination while reconciling.",
                            read_head ? std::string() : read_head.error().message());
        std::string const head = **read_head;
        auto contains = [&](std::string const& commit) { return git::strict_is_ancestor(project, commit, head); };
        // HEAD has moved since the intent was recorded. If target T and source S became merge M,
        // HEAD at M contains both and the merge counts as landed. It also counts with later
        // commits on top of M, and then the commit returned is that later HEAD, not M. T without
        // S, or S without T, is refused.
        if (head != m.target_sha) {
            auto source_in = contains(m.source_sha);
            if (!source_in) return std::unexpected(source_in.error());
            auto target_in = contains(m.target_sha);
            if (!target_in) return std::unexpected(target_in.error());
            if (*source_in && *target_in)
                return git::GitOpResult{
                    "Recovered a merge that Git had already completed before the orchestration response was recorded.",
                    std::nullopt, head, m.target_branch};
            return op_error(GitErrorKind::StalePreview,
                            "The destination history is ambiguous while recovering the orchestration merge. Review it "
                            "before continuing.",
                            fmt::format("head changed from {} without containing both frozen merge parents",
                                        m.target_sha));
        }
        // From here HEAD equals the recorded target. A source already in its history needs no
        // commit, so the result carries none; otherwise control leaves the block and reaches the
        // merge.
        auto source_in = contains(m.source_sha);
        if (!source_in) return std::unexpected(source_in.error());
        if (*source_in)
            return git::GitOpResult{fmt::format("Branch \"{}\" was already contained in \"{}\".", m.source_branch,
                                                m.target_branch),
                                    std::nullopt, std::nullopt, m.target_branch};
    }
    // The merge itself proves again, under the same write mutex, that the
    // destination and both commits are still the recorded ones.
    git_write::MergeRequest request{m.source_branch, m.target_branch, m.source_sha, m.target_sha,
                                    orchestration_merge_recovery_message(m)};
    return git_write::merge_branch(project, request);
}

}  // namespace ravel::commands::orchestration
