// Rewriting history from the panel in two steps: a preview of what a rebase
// of the current branch, or a cherry-pick or revert of one commit, would do,
// and the execution, which takes the whole preview back, re-verifies it under
// the mutation lock and runs git without an editor or commit signing.
//
// A cherry-pick, revert or rebase runs with git/reviewed_head_hooks.h: git
// moves HEAD (a rebase: detaches it) only from the reviewed branch at the
// reviewed commit. On a checkout the user switched just before, git's move is
// refused, the files it wrote go back to what HEAD holds, its state is
// dropped (`--quit`), and the answer is stale; a pause there is aborted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "git_expert/expert_frame.h"

namespace ravel::git_expert {

/// What a rebase of the current branch onto a reviewed target would rewrite.
struct GitRebasePreview {
    ExpertRefTarget onto;
    std::string branch;
    std::string head_sha;
    std::string merge_base_oid;
    std::vector<ExpertCommitSummary> commits;
    bool commits_truncated = false;
    std::vector<ExpertFileSummary> files;
    bool files_truncated = false;
    bool protected_branch = false;
    GitStateProof expected_proof;
};

/// A single-commit history operation.
enum class CommitHistoryOperation { CherryPick, Revert };

/// What applying one commit onto the current branch would do.
struct CommitHistoryPreview {
    CommitHistoryOperation operation = CommitHistoryOperation::CherryPick;
    ExpertCommitSummary commit;
    std::vector<ExpertFileSummary> files;
    bool files_truncated = false;
    bool merge_commit = false;
    std::string branch;
    std::string expected_head_sha;
    GitStateProof expected_proof;
};

Outcome<GitRebasePreview> preview_git_rebase(Path const& project, ExpertRefTarget const& onto,
                                             std::uint32_t max_commits);
Outcome<git::GitOpResult> start_git_rebase(Path const& project, GitRebasePreview const& expected,
                                           WriteAdmission const& admission);

/// The preview of a cherry-pick or revert of the commit.
Outcome<CommitHistoryPreview> preview_commit_history_operation(Path const& project, std::string const& commit_oid,
                                                               CommitHistoryOperation operation);
/// Applies a reviewed cherry-pick or revert preview.
Outcome<git::GitOpResult> execute_commit_history_operation(Path const& project, CommitHistoryPreview const& preview,
                                                           WriteAdmission const& admission);
/// execute_commit_history_operation for cherry-pick previews only.
Outcome<git::GitOpResult> execute_cherry_pick(Path const& project, CommitHistoryPreview const& preview,
                                              WriteAdmission const& admission);

/// execute_commit_history_operation for revert previews only.
Outcome<git::GitOpResult> execute_revert_commit(Path const& project, CommitHistoryPreview const& preview,
                                                WriteAdmission const& admission);

}  // namespace ravel::git_expert

namespace ravel::json {

template <>
struct RecordSpec<git_expert::GitRebasePreview> {
    static constexpr std::string_view name = "GitRebasePreview";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::GitRebasePreview::onto>("onto"),
        required<&git_expert::GitRebasePreview::branch>("branch"),
        required<&git_expert::GitRebasePreview::head_sha>("headSha"),
        required<&git_expert::GitRebasePreview::merge_base_oid>("mergeBaseOid"),
        required<&git_expert::GitRebasePreview::commits>("commits"),
        required<&git_expert::GitRebasePreview::commits_truncated>("commitsTruncated"),
        required<&git_expert::GitRebasePreview::files>("files"),
        required<&git_expert::GitRebasePreview::files_truncated>("filesTruncated"),
        required<&git_expert::GitRebasePreview::protected_branch>("protectedBranch"),
        required<&git_expert::GitRebasePreview::expected_proof>("expectedProof"),
    };
};

template <>
struct EnumSpec<git_expert::CommitHistoryOperation> {
    static constexpr std::string_view name = "CommitHistoryOperation";
    static constexpr std::string_view names[] = {"cherryPick", "revert"};
};

template <>
struct RecordSpec<git_expert::CommitHistoryPreview> {
    static constexpr std::string_view name = "CommitHistoryPreview";
    static constexpr bool allow_array = false;
    static constexpr FieldSpec fields[] = {
        required<&git_expert::CommitHistoryPreview::operation>("operation"),
        required<&git_expert::CommitHistoryPreview::commit>("commit"),
        required<&git_expert::CommitHistoryPreview::files>("files"),
        required<&git_expert::CommitHistoryPreview::files_truncated>("filesTruncated"),
        required<&git_expert::CommitHistoryPreview::merge_commit>("mergeCommit"),
        required<&git_expert::CommitHistoryPreview::branch>("branch"),
        required<&git_expert::CommitHistoryPreview::expected_head_sha>("expectedHeadSha"),
        required<&git_expert::CommitHistoryPreview::expected_proof>("expectedProof"),
    };
};

}  // namespace ravel::json
