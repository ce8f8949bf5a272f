#include "handover/integration_commands.h"

#include "handover/checkpoint_commit.h"
#include "handover/integration_frame.h"
#include "handover/merge_reconciliation.h"

namespace ravel::handover {

namespace {

using git::GitOpResult;
using Capability = worktree::MergeIntegrationMutationCapability;

// An optional receipt field equal to an argument; an absent one never is.
bool same(std::optional<std::string> const& field, std::string const& argument) {
    return field && *field == argument;
}

// The guarded-dispatch boundary both merge commands share.
IntegrationBoundary merge_dispatch_boundary(std::string const& project_path, std::string const& source_branch,
                                            std::string const& source_tip, std::string const& base_branch,
                                            std::string const& base_head) {
    return [=](MergeIntegrationRun const& r, Capability const& c) {
        return r.phase == "integrating" && r.integration_dispatch_started && same(r.integrated_source_tip, source_tip) &&
               same(r.expected_source_head, source_tip) && r.base_branch == base_branch &&
               same(r.expected_base_head, base_head) && c.project_path == project_path &&
               c.source_branch == source_branch;
    };
}

}  // namespace

std::expected<MergeHandoverResult, GitOpError> merge_handover_guarded(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& project_path,
    std::string const& source_branch, std::string const& source_tip, std::string const& expected_base_branch,
    std::string const& expected_base_head) {
    static constexpr IntegrationCommandTexts kTexts{
        "the guarded base merge", "Couldn't lock the base checkout for the guarded merge.",
        "The guarded merge task stopped before it returned a result.",
        "The receipt is not at an authorized guarded-dispatch boundary for this exact source tip."};
    return run_authorized_integration_command<MergeHandoverResult>(
        state, pool, capability, project_path, kTexts,
        merge_dispatch_boundary(project_path, source_branch, source_tip, expected_base_branch, expected_base_head),
        [=] {
            return merge_handover_guarded_inner(project_path, source_branch, source_tip, expected_base_branch,
                                                expected_base_head);
        });
}

std::expected<MergeHandoverResult, GitOpError> reconcile_handover_merge(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& project_path,
    std::string const& source_branch, std::string const& source_tip, std::string const& expected_base_branch,
    std::string const& expected_base_head) {
    static constexpr IntegrationCommandTexts kTexts{
        "guarded-merge recovery", "Couldn't lock the base checkout while recovering the guarded merge.",
        "The guarded-merge recovery task stopped before returning a result.",
        "The receipt is not at an authorized guarded-dispatch recovery boundary for this exact source tip."};
    return run_authorized_integration_command<MergeHandoverResult>(
        state, pool, capability, project_path, kTexts,
        merge_dispatch_boundary(project_path, source_branch, source_tip, expected_base_branch, expected_base_head),
        [=] {
            return reconcile_handover_merge_inner(project_path, source_branch, source_tip, expected_base_branch,
                                                  expected_base_head);
        });
}

std::expected<BranchIntegrationProof, GitOpError> delete_integrated_branch_guarded(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& project_path,
    std::string const& source_branch, std::string const& expected_source_tip, std::string const& base_branch) {
    static constexpr IntegrationCommandTexts kTexts{
        "feature-branch cleanup", "Couldn't lock the repository for exact feature-branch cleanup.",
        "The exact feature-branch cleanup task stopped before returning a result.",
        "The receipt is not in verified post-session cleanup for this exact source tip."};
    auto boundary = [=](MergeIntegrationRun const& r, Capability const& c) {
        return r.phase == "cleanup" && r.integration_verified && r.session_closed &&
               same(r.integrated_source_tip, expected_source_tip) && r.base_branch == base_branch &&
               c.project_path == project_path && c.source_branch == source_branch;
    };
    return run_authorized_integration_command<BranchIntegrationProof>(
        state, pool, capability, project_path, kTexts, boundary, [=] {
            return delete_integrated_branch_guarded_inner(project_path, source_branch, expected_source_tip, base_branch);
        });
}

std::expected<BranchIntegrationProof, GitOpError> verify_branch_integration(AppState& state, TaskPool& pool,
                                                                            std::string const& project_path,
                                                                            std::string const& source_branch,
                                                                            std::string const& expected_source_tip,
                                                                            std::string const& base_branch) {
    static constexpr IntegrationCommandTexts kTexts{
        "", "Couldn't lock the repository while verifying branch integration.",
        "The integration verification task stopped before returning a result.", ""};
    return run_lock_only_integration_command<BranchIntegrationProof>(state, pool, kTexts, [=] {
        return verify_branch_integration_inner(project_path, source_branch, expected_source_tip, base_branch);
    });
}

std::expected<GitOpResult, GitOpError> commit_handover_checkpoint(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& worktree_path,
    std::string const& expected_branch, std::string const& expected_head, std::string const& expected_index_tree,
    std::string const& expected_worktree_tree, std::string const& message) {
    static constexpr IntegrationCommandTexts kTexts{
        "the reviewed source commit",
        "Couldn't lock the source checkout for its reviewed commit. Nothing was committed or merged.",
        "The reviewed commit task stopped before returning a result. Nothing was merged.",
        "The receipt is not at the exact checkpoint boundary for this checkout, branch, parent, index tree, and "
        "worktree tree."};
    auto boundary = [=](MergeIntegrationRun const& r, Capability const& c) {
        return r.phase == "checkpoint" && r.checkpoint_has_changes && same(r.expected_source_head, expected_head) &&
               same(r.checkpoint_index_tree_sha, expected_index_tree) &&
               same(r.checkpoint_worktree_tree_sha, expected_worktree_tree) && c.worktree_path == worktree_path &&
               c.source_branch == expected_branch;
    };
    return run_authorized_integration_command<GitOpResult>(state, pool, capability, worktree_path, kTexts, boundary, [=] {
        return commit_reviewed_handover_checkpoint(worktree_path, expected_branch, expected_head, expected_index_tree,
                                                   expected_worktree_tree, message);
    });
}

std::expected<HandoverArtifactResult, GitOpError> commit_handover_artifact(
    AppState& state, TaskPool& pool, std::string const& worktree_path, std::string const& expected_branch,
    std::string const& expected_head, std::string const& expected_worktree_tree, std::string const& markdown) {
    static constexpr IntegrationCommandTexts kTexts{
        "the reviewed handover commit",
        "Couldn't lock the source checkout for the reviewed handover commit. Nothing was changed.",
        "The reviewed handover commit task stopped unexpectedly. Its exact Git state was preserved.", ""};
    return run_unsupervised_git_mutation<HandoverArtifactResult>(state, pool, worktree_path, kTexts, [=] {
        return commit_handover_artifact_unlocked(worktree_path, expected_branch, expected_head, expected_worktree_tree,
                                                 markdown);
    });
}

std::expected<HandoverCheckoutIdentity, GitOpError> get_handover_checkout_identity(TaskPool& pool,
                                                                                  std::string const& project_path) {
    return run_integration_operation<HandoverCheckoutIdentity>(
        pool, nullptr, "The checkout identity read failed to run.",
        [=] { return handover_checkout_identity_blocking(project_path); });
}

}  // namespace ravel::handover
