// The bodies of the integration commands: each names its frame form, its
// texts and its receipt boundary, and hands its arguments to the operation.
// Blocking: the command layer runs them on a pool task.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "git/git_operation.h"
#include "handover/artifact_commit.h"
#include "handover/branch_integration.h"
#include "handover/guarded_merge.h"
#include "handover/merge_resolution.h"
#include "worktree/integration_capability.h"

namespace ravel {
// Forward declarations are enough here because the commands take both classes by reference only.
class AppState;
class TaskPool;
}  // namespace ravel

namespace ravel::handover {

using OptionalCapability = std::optional<worktree::MergeIntegrationMutationCapability>;

// The arguments after the capability are all plain strings, so the compiler accepts a branch and a
// tip passed in the wrong order. An empty capability is a legal value: the authorized frame then
// asks the unsupervised-write guard about the path instead of checking a receipt.
std::expected<MergeHandoverResult, git::GitOpError> merge_handover_guarded(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& project_path,
    std::string const& source_branch, std::string const& source_tip, std::string const& expected_base_branch,
    std::string const& expected_base_head);

// Takes the same arguments in the same order as merge_handover_guarded and gives the same result
// type, so a caller can pass on the values it used for the merge.
std::expected<MergeHandoverResult, git::GitOpError> reconcile_handover_merge(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& project_path,
    std::string const& source_branch, std::string const& source_tip, std::string const& expected_base_branch,
    std::string const& expected_base_head);

// The tip comes before the base branch here, and no base head is passed, unlike in the merge
// commands.
std::expected<BranchIntegrationProof, git::GitOpError> delete_integrated_branch_guarded(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& project_path,
    std::string const& source_branch, std::string const& expected_source_tip, std::string const& base_branch);

// Without a capability parameter there is no receipt for the frame to match, so a supervised
// caller cannot prove its ownership through this call.
std::expected<BranchIntegrationProof, git::GitOpError> verify_branch_integration(
    AppState& state, TaskPool& pool, std::string const& project_path, std::string const& source_branch,
    std::string const& expected_source_tip, std::string const& base_branch);

// Index and worktree trees are separate expectations because staged and unstaged content can
// differ while branch and head stay the same.
std::expected<git::GitOpResult, git::GitOpError> commit_handover_checkpoint(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& worktree_path,
    std::string const& expected_branch, std::string const& expected_head, std::string const& expected_index_tree,
    std::string const& expected_worktree_tree, std::string const& message);

// Unlike the checkpoint it takes neither a capability nor an expected index tree.
std::expected<HandoverArtifactResult, git::GitOpError> commit_handover_artifact(
    AppState& state, TaskPool& pool, std::string const& worktree_path, std::string const& expected_branch,
    std::string const& expected_head, std::string const& expected_worktree_tree, std::string const& markdown);

std::expected<MergeResolutionState, git::GitOpError> get_merge_resolution_state(
    AppState& state, TaskPool& pool, std::string const& worktree_path, ResolutionExpectation const& expected);

// Takes the same expectation type as get_merge_resolution_state and returns the same state type,
// but as a mutation it also accepts a capability.
std::expected<MergeResolutionState, git::GitOpError> prepare_merge_resolution(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& worktree_path,
    ResolutionExpectation const& expected);

// The tree to finalize is passed apart from the expectation.
std::expected<MergeResolutionState, git::GitOpError> finalize_merge_resolution(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& worktree_path,
    ResolutionExpectation const& expected, std::string const& resolution_tree, std::string const& message);

std::expected<SourceRepairResult, git::GitOpError> finalize_source_repair(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& worktree_path,
    ResolutionExpectation const& expected, std::string const& repair_tree, std::string const& message);

// Without an AppState it can reach neither the lifecycle lock nor the database through the frame.
std::expected<HandoverCheckoutIdentity, git::GitOpError> get_handover_checkout_identity(
    TaskPool& pool, std::string const& project_path);

}  // namespace ravel::handover
