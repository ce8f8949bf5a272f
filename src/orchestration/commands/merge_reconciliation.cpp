#include "orchestration/commands/merge_reconciliation.h"

#include <fmt/format.h>

#include <optional>

#include "git/branch_references.h"
#include "git/git_runner.h"
#include "git/repository_check.h"
#include "git/repository_locks.h"
#include "git_write/merge.h"

namespace ravel::commands::orchestration {

using git::GitErrorKind;
using git::op_error;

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

bool commit_exists(std::filesystem::path const& project, std::string const& sha) {
    return git::run_git_full(project, {"cat-file", "-e", sha + "^{commit}"}).success;
}

bool is_ancestor(std::filesystem::path const& project, std::string const& ancestor, std::string const& head) {
    return git::run_git_full(project, {"merge-base", "--is-ancestor", ancestor, head}).success;
}

}  // namespace

std::expected<git::GitOpResult, git::GitOpError> reconcile_orchestration_merge(std::filesystem::path const& project,
                                                                               RecordedOrchestrationMerge const& m) {
    {
        auto write = git::lock_repo_write(project);
        if (auto const check = git::check_work_tree(project); !check.readable()) return git::not_a_work_tree(check);
        auto branch = git::checked_out_branch(project);
        if (!branch)
            return op_error(GitErrorKind::DetachedHead, "Cannot reconcile the orchestration merge from a detached HEAD.");
        if (*branch != m.target_branch)
            return op_error(GitErrorKind::StalePreview,
                            "The merge destination branch changed while recovering a durable merge intent.",
                            fmt::format("expected {}, found {}", m.target_branch, *branch));
        for (auto [side, sha] : {std::pair{"source", &m.source_sha}, std::pair{"target", &m.target_sha}})
            if (!commit_exists(project, *sha))
                return op_error(GitErrorKind::StalePreview,
                                "The durable merge proof references a commit that is no longer available.",
                                fmt::format("missing {} commit {}", side, *sha));
        auto head = git::run_git(project, {"rev-parse", "HEAD"});
        if (!head) return op_error(GitErrorKind::Unknown, "Cannot read the merge destination while reconciling.");
        if (*head != m.target_sha) {
            if (is_ancestor(project, m.source_sha, *head) && is_ancestor(project, m.target_sha, *head))
                return git::GitOpResult{
                    "Recovered a merge that Git had already completed before the orchestration response was recorded.",
                    std::nullopt, *head, m.target_branch};
            return op_error(GitErrorKind::StalePreview,
                            "The destination history is ambiguous while recovering the orchestration merge. Review it "
                            "before continuing.",
                            fmt::format("head changed from {} without containing both frozen merge parents",
                                        m.target_sha));
        }
        if (is_ancestor(project, m.source_sha, *head))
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
