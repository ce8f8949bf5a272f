// What merging an agent's branch back into its base would bring in: the strict
// evidence with pinned commits, and the lenient commit range by branch names. A
// run that gave no answer is named, never taken for a detached source or a
// branch that "cannot be resolved".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "git/log_view.h"
#include "json/record.h"

namespace ravel::git {

/// The pinned source and base commits and the commits between them.
struct MergeHandoverGitEvidence {
    std::string source_head_sha;
    std::string base_head_sha;
    std::vector<GitCommit> commits;
    bool commits_truncated = false;
};

/// Fails with one of seven fixed messages, the refusal of a repository
/// whose reads are refused, or the error of a run that gave no answer
/// (naming it); nothing is guessed.
std::expected<MergeHandoverGitEvidence, std::string> get_merge_handover_git_evidence(
    std::filesystem::path const& worktree, std::string const& expected_source_branch, std::string const& base_branch,
    std::uint32_t max_commits);

/// The non-merge commits of source that base lacks; empty where git says a
/// branch is not there or there is no repository (or the folder is not
/// there); the refusal of a repository whose reads are refused; an error
/// naming the run where git gave no answer.
std::expected<std::vector<GitCommit>, std::string> get_merge_commit_range(std::filesystem::path const& project,
                                                                          std::string const& base_branch,
                                                                          std::string const& source_branch,
                                                                          std::uint32_t max_commits);

}  // namespace ravel::git

namespace ravel::json {
template <>
struct RecordSpec<git::MergeHandoverGitEvidence> {
    static constexpr std::string_view name = "MergeHandoverGitEvidence";
    static constexpr FieldSpec fields[] = {
        required<&git::MergeHandoverGitEvidence::source_head_sha>("sourceHeadSha"),
        required<&git::MergeHandoverGitEvidence::base_head_sha>("baseHeadSha"),
        required<&git::MergeHandoverGitEvidence::commits>("commits"),
        required<&git::MergeHandoverGitEvidence::commits_truncated>("commitsTruncated"),
    };
};
}  // namespace ravel::json
