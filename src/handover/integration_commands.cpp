/*
 * Entry points for the handover's integration commands: each copies its arguments into a closure
 * over a worker function and hands that, with its own texts, to a shared runner. Commands that
 * take a capability also pass a predicate over the receipt and the capability, which ties
 * permission to the very branches, commits and trees in the arguments. Two inspecting commands use
 * a lock-only runner, the handover artifact commit uses a runner for unsupervised mutations, and
 * the identity read goes to the pool runner directly. The git work itself is done in the workers.
 */
#include "handover/integration_commands.h"

#include "git/repository_check.h"
#include "handover/checkout_readers.h"
#include "handover/checkpoint_commit.h"
#include "handover/integration_frame.h"
#include "handover/merge_reconciliation.h"

namespace ravel::handover {

namespace {

using git::GitOpResult;
using Capability = worktree::MergeIntegrationMutationCapability;

// An optional receipt field equal to an argument; an absent one never is.
bool same(std::optional<std::string> const& field, std::string const& argument) {
    // An empty argument does not match an absent field either, so a receipt that has not recorded
    // a value cannot be satisfied by passing nothing.
    return field && *field == argument;
}

// The guarded-dispatch boundary both merge commands share.
IntegrationBoundary merge_dispatch_boundary(std::string const& project_path, std::string const& source_branch,
                                            std::string const& source_tip, std::string const& base_branch,
                                            std::string const& base_head) {
    // Capturing by value copies the strings behind the reference parameters, so the predicate
    // remains valid after this function returns.
    return [=](MergeIntegrationRun const& r, Capability const& c) {
        // The tip is compared with two receipt fields, so both must agree. If the receipt holds
        // tip A as integrated and B as expected, a call with A fails the second test and a call
        // with B fails the first. The dispatch flag must also be set already, so the receipt has
        // to record the start before the command is called.
        return r.phase == "integrating" && r.integration_dispatch_started && same(r.integrated_source_tip, source_tip) &&
               same(r.expected_source_head, source_tip) && r.base_branch == base_branch &&
               same(r.expected_base_head, base_head) && c.project_path == project_path &&
               c.source_branch == source_branch;
    };
}

// The receipt stands at phase for exactly this checkout and the reviewed
// source and base identity (and, when given, the resolution tree).
IntegrationBoundary resolution_boundary(std::string phase, std::string const& worktree_path,
                                        ResolutionExpectation const& e, std::optional<std::string> tree) {
    // The whole expectation is copied into the closure, along with the phase and the optional
    // tree, so the caller's object need not outlive this call.
    return [=](MergeIntegrationRun const& r, Capability const& c) {
        // Without a tree, the last test passes whatever the receipt holds. With one, a receipt
        // whose tree is absent or different is refused, even when phase, checkout and both
        // identities match.
        return r.phase == phase && c.worktree_path == worktree_path && c.source_branch == e.source_branch &&
               same(r.expected_source_head, e.source_head) && r.base_branch == e.base_branch &&
               same(r.expected_base_head, e.base_head) && (!tree || same(r.resolution_tree_sha, *tree));
    };
}

}  // namespace

// Builds the predicate and the worker call from the same arguments, so the tip and base that are
// authorized are the ones the merge receives. Keep the two lists in step when adding a parameter:
// a value given to the worker alone would go unchecked against the receipt.
std::expected<MergeHandoverResult, GitOpError> merge_handover_guarded(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& project_path,
    std::string const& source_branch, std::string const& source_tip, std::string const& expected_base_branch,
    std::string const& expected_base_head) {
    // The struct is filled by position: the name of the action, the lock failure, the stopped task
    // and the refused boundary. Swapping two entries still compiles but reports the wrong failure.
    static constexpr IntegrationCommandTexts kTexts{
        "the guarded base merge", "Couldn't lock the base checkout for the guarded merge.",
        "The guarded merge task stopped before it returned a result.",
        "The receipt is not at an authorized guarded-dispatch boundary for this exact source tip."};
    return run_authorized_integration_command<MergeHandoverResult>(
        state, pool, capability, project_path, kTexts,
        merge_dispatch_boundary(project_path, source_branch, source_tip, expected_base_branch, expected_base_head),
        [=] {
            // Runs from the closure's own copies of the arguments, not from the caller's
            // references.
            return merge_handover_guarded_inner(project_path, source_branch, source_tip, expected_base_branch,
                                                expected_base_head);
        });
}

// Shares its predicate with merge_handover_guarded(), so a receipt that permitted the merge also
// permits recovery without a phase change in between. Tightening that predicate affects both
// commands; they differ in the worker and the texts.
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

// Deletes a branch under conditions of its own: it comes after integration, so the receipt must be
// in a later phase than the one the merge commands accept.
std::expected<BranchIntegrationProof, GitOpError> delete_integrated_branch_guarded(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& project_path,
    std::string const& source_branch, std::string const& expected_source_tip, std::string const& base_branch) {
    static constexpr IntegrationCommandTexts kTexts{
        "feature-branch cleanup", "Couldn't lock the repository for exact feature-branch cleanup.",
        "The exact feature-branch cleanup task stopped before returning a result.",
        "The receipt is not in verified post-session cleanup for this exact source tip."};
    auto boundary = [=](MergeIntegrationRun const& r, Capability const& c) {
        // The phase alone is not enough: the integration must be verified and the session closed
        // as well. For example, a receipt in cleanup with session_closed still false is refused.
        // The base is matched by name and its head is left out, unlike in the merge predicate; the
        // source tip is matched exactly.
        return r.phase == "cleanup" && r.integration_verified && r.session_closed &&
               same(r.integrated_source_tip, expected_source_tip) && r.base_branch == base_branch &&
               c.project_path == project_path && c.source_branch == source_branch;
    };
    return run_authorized_integration_command<BranchIntegrationProof>(
        state, pool, capability, project_path, kTexts, boundary, [=] {
            return delete_integrated_branch_guarded_inner(project_path, source_branch, expected_source_tip, base_branch);
        });
}

// Takes no capability and consults no receipt, so it can be asked in any phase. The lock-only
// runner is used for that reason, with texts for a failed lock and a stopped task.
std::expected<BranchIntegrationProof, GitOpError> verify_branch_integration(AppState& state, TaskPool& pool,
                                                                            std::string const& project_path,
                                                                            std::string const& source_branch,
                                                                            std::string const& expected_source_tip,
                                                                            std::string const& base_branch) {
    static constexpr IntegrationCommandTexts kTexts{
        "", "Couldn't lock the repository while verifying branch integration.",
        "The integration verification task stopped before returning a result.", ""};
    return run_lock_only_integration_command<BranchIntegrationProof>(state, pool, kTexts, [=] {
        // The worker's answer passes through told_as_view, as in get_merge_resolution_state(), the
        // other lock-only command here.
        return told_as_view(
            verify_branch_integration_inner(project_path, source_branch, expected_source_tip, base_branch));
    });
}

// The capability is matched by worktree path here, whereas the merge commands match it by project
// path, because the commit is made in the source checkout.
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
        // A receipt that recorded no changes permits no commit. Index tree and worktree tree are
        // matched separately, so a call with the right worktree tree but another index tree is
        // refused. This step compares the arguments with the receipt, not with the files on disk;
        // the same values go on to the worker. The commit message is not part of the match.
        return r.phase == "checkpoint" && r.checkpoint_has_changes && same(r.expected_source_head, expected_head) &&
               same(r.checkpoint_index_tree_sha, expected_index_tree) &&
               same(r.checkpoint_worktree_tree_sha, expected_worktree_tree) && c.worktree_path == worktree_path &&
               c.source_branch == expected_branch;
    };
    // The checkpoint's own first check answers notARepo; in a repository git
    // refuses, the answer is git's own words and remedy.
    return git::naming_refused_repository(
        worktree_path,
        run_authorized_integration_command<GitOpResult>(state, pool, capability, worktree_path, kTexts, boundary, [=] {
            // The expected branch, parent and both trees are passed on along with the message, so
            // the worker has the reviewed values at hand when it commits.
            return commit_reviewed_handover_checkpoint(worktree_path, expected_branch, expected_head,
                                                       expected_index_tree, expected_worktree_tree, message);
        }));
}

// Has neither a capability nor a receipt predicate, so the expected branch, head and worktree tree
// reach the worker as arguments without having been matched against a receipt here.
std::expected<HandoverArtifactResult, GitOpError> commit_handover_artifact(
    AppState& state, TaskPool& pool, std::string const& worktree_path, std::string const& expected_branch,
    std::string const& expected_head, std::string const& expected_worktree_tree, std::string const& markdown) {
    static constexpr IntegrationCommandTexts kTexts{
        "the reviewed handover commit",
        "Couldn't lock the source checkout for the reviewed handover commit. Nothing was changed.",
        "The reviewed handover commit task stopped unexpectedly. Its exact Git state was preserved.", ""};
    // The worktree path is given to the runner as well as to the worker; both must name the same
    // checkout.
    return run_unsupervised_git_mutation<HandoverArtifactResult>(state, pool, worktree_path, kTexts, [=] {
        return commit_handover_artifact_unlocked(worktree_path, expected_branch, expected_head, expected_worktree_tree,
                                                 markdown);
    });
}

// Inspects in any phase, since no receipt is consulted; the expectation says which source and base
// the state is reported against.
std::expected<MergeResolutionState, GitOpError> get_merge_resolution_state(AppState& state, TaskPool& pool,
                                                                          std::string const& worktree_path,
                                                                          ResolutionExpectation const& expected) {
    static constexpr IntegrationCommandTexts kTexts{
        "", "Couldn't lock the source worktree while inspecting merge resolution.",
        "The merge inspection task stopped before returning a result.", ""};
    return run_lock_only_integration_command<MergeResolutionState>(state, pool, kTexts, [=] {
        // The expectation is unpacked into four strings of the same type, so their order matters:
        // source branch, source head, base branch, base head. The compiler would not notice a
        // swap.
        return told_as_view(get_merge_resolution_state_inner(worktree_path, expected.source_branch,
                                                             expected.source_head, expected.base_branch,
                                                             expected.base_head));
    });
}

// The first of the resolution commands in receipt order: it accepts the resolving phase, while
// both finalizing commands require verifying.
std::expected<MergeResolutionState, GitOpError> prepare_merge_resolution(AppState& state, TaskPool& pool,
                                                                        OptionalCapability const& capability,
                                                                        std::string const& worktree_path,
                                                                        ResolutionExpectation const& expected) {
    static constexpr IntegrationCommandTexts kTexts{
        "merge preparation", "Couldn't lock the source worktree for merge resolution.",
        "The merge preparation task stopped before returning a result.",
        "The receipt is not at the exact resolving boundary for this checkout, source tip, and base identity."};
    // No resolution tree is passed because this command takes none; checkout, source and base
    // still have to match.
    return run_authorized_integration_command<MergeResolutionState>(
        state, pool, capability, worktree_path, kTexts,
        resolution_boundary("resolving", worktree_path, expected, std::nullopt),
        [=] { return prepare_merge_resolution_inner(worktree_path, expected); });
}

// Finishes a resolution whose tree the receipt already holds, so that tree must be recorded before
// this call.
std::expected<MergeResolutionState, GitOpError> finalize_merge_resolution(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& worktree_path,
    ResolutionExpectation const& expected, std::string const& resolution_tree, std::string const& message) {
    static constexpr IntegrationCommandTexts kTexts{
        "merge resolution finalization", "Couldn't lock the source worktree while finalizing merge resolution.",
        "The merge finalization task stopped before returning a result.",
        "The receipt is not at the exact merge-resolution finalization boundary for this checkout, source/base "
        "identity, and resolution tree."};
    // The tree is matched here and handed to the worker too. If the receipt holds tree A and the
    // call brings B, the predicate refuses, even with the right phase and branches. The message is
    // passed on without being compared.
    return run_authorized_integration_command<MergeResolutionState>(
        state, pool, capability, worktree_path, kTexts,
        resolution_boundary("verifying", worktree_path, expected, resolution_tree),
        [=] { return finalize_merge_resolution_inner(worktree_path, expected, resolution_tree, message); });
}

// Uses the same phase and the same receipt field as finalize_merge_resolution(): the repair tree
// is compared with resolution_tree_sha. A change to how that field is filled therefore reaches
// both commands, which differ in worker, result type and texts.
std::expected<SourceRepairResult, GitOpError> finalize_source_repair(
    AppState& state, TaskPool& pool, OptionalCapability const& capability, std::string const& worktree_path,
    ResolutionExpectation const& expected, std::string const& repair_tree, std::string const& message) {
    static constexpr IntegrationCommandTexts kTexts{
        "source repair finalization", "Couldn't lock the source worktree while finalizing its marker repair.",
        "The source repair task stopped before returning a result.",
        "The receipt is not at the exact source-repair finalization boundary for this checkout, source/base "
        "identity, and resolution tree."};
    return run_authorized_integration_command<SourceRepairResult>(
        state, pool, capability, worktree_path, kTexts,
        resolution_boundary("verifying", worktree_path, expected, repair_tree),
        [=] { return finalize_source_repair_inner(worktree_path, expected, repair_tree, message); });
}

// Takes no AppState and no capability, so nothing here ties the answer to a receipt; it is a plain
// read of the given project path.
std::expected<HandoverCheckoutIdentity, GitOpError> get_handover_checkout_identity(TaskPool& pool,
                                                                                  std::string const& project_path) {
    // The path is copied into the closure, which keeps the task independent of the caller's
    // string.
    return run_integration_operation<HandoverCheckoutIdentity>(
        pool, nullptr, "The checkout identity read failed to run.",
        [=] { return handover_checkout_identity_blocking(project_path); });
}

}  // namespace ravel::handover
