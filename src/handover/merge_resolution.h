// The merge of the reviewed base head into a source worktree for conflict
// resolution, and its finalisation: the reviewed resolution tree committed as
// a two-parent merge with commit-tree, the source branch moved by
// compare-and-swap, the merge state cleared as `git commit` clears it only
// while MERGE_HEAD names the reviewed base, and everything moved back when the
// final proof fails. The base branch is
// never touched. Also the source repair: a staged marker repair committed on
// the source branch the same way.
//
// Its state and seven phases are read afresh from the repository on every
// call (merge_resolution_state.h); the reviewed base is merged in without
// committing. The resolution's commit is signed where commit.gpgsign says, as
// git commit signs the commit that concludes a merge (so are the source
// repair, the handover note's commit and the handover merge's). The branch
// moves with the HEAD lock released for the move and git commit's reflog
// entry for a merge, "commit (merge): <subject>", in HEAD's and the branch's
// reflog (commit_reflog.h). The merge state is cleared as concluded_merge.h
// says, and rerere then records the resolutions and empties MERGE_RR, as
// after git's commit. When the final proof fails, the branch and the merge
// state are put back (each file's bytes and mode as they were, written whole
// through a temporary, MERGE_HEAD last). An attempt stopped after its branch
// move is finished by the repeated request; from the branch move on the
// finalisation is journalled (merge_resolution_recovery.h).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "git/git_operation.h"
#include "handover/concluded_merge.h"
#include "handover/merge_resolution_state.h"
#include "json/record.h"

namespace ravel::handover {

/// The reviewed identity of a resolution as its commands take it back.
struct ResolutionExpectation {
    std::string source_branch;
    std::string source_head;
    std::string base_branch;
    std::string base_head;
};

/// Merges the base head into the source worktree without committing.
/// Blocking.
std::expected<MergeResolutionState, git::GitOpError> prepare_merge_resolution_inner(
    std::filesystem::path const& checkout, ResolutionExpectation const& expected);

/// Commits the reviewed resolution tree as the merge of source and base head.
/// A repeated request after success, or after an attempt that stopped right
/// after its branch move, is answered from the repository. Blocking.
std::expected<MergeResolutionState, git::GitOpError> finalize_merge_resolution_inner(
    std::filesystem::path const& checkout, ResolutionExpectation const& expected, std::string const& resolution_tree,
    std::string const& message);

/// What a committed source repair answers.
struct SourceRepairResult {
    std::string source_branch;  ///< as the request named it
    std::string source_head;
    std::string previous_source_head;
    std::string base_head;
    std::string resolution_tree_sha;
};

/// Commits the staged marker repair tree on the reviewed source head. Blocking.
std::expected<SourceRepairResult, git::GitOpError> finalize_source_repair_inner(
    std::filesystem::path const& checkout, ResolutionExpectation const& expected, std::string const& repair_tree,
    std::string const& message);

}  // namespace ravel::handover

namespace ravel::json {
template <>
struct RecordSpec<handover::SourceRepairResult> {
    using R = handover::SourceRepairResult;
    static constexpr std::string_view name = "SourceRepairResult";
    static constexpr FieldSpec fields[] = {
        required<&R::source_branch>("sourceBranch"),
        required<&R::source_head>("sourceHead"),
        required<&R::previous_source_head>("previousSourceHead"),
        required<&R::base_head>("baseHead"),
        required<&R::resolution_tree_sha>("resolutionTreeSha"),
    };
};
}  // namespace ravel::json
