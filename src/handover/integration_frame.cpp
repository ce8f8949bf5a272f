/*
 * Decides whether an integration command may start its git work, and hands back the lifecycle lock
 * that must outlive that work. The lock is taken first, so the database check and the boundary
 * check both run while it is held. On success the same lock goes to the caller, leaving no gap
 * between the decision and the operation. Any refusal returns an error instead, and the lock is
 * dropped with the local handle.
 */
#include "handover/integration_frame.h"

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_roots.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;

std::expected<HeldLifecycleLock, GitOpError> take_lock(AppState& state, IntegrationCommandTexts const& texts) {
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    // A lock failure is reported as Unknown, while authorization refusals are BranchMismatch, so
    // callers can tell the two apart.
    if (!guard) return std::unexpected(GitOpError{GitErrorKind::Unknown, std::string(texts.lock_failure), guard.error(), {}});
    return std::make_shared<worktree::WorktreeLifecycleGuard>(std::move(*guard));
}

}  // namespace

// The message promises that nothing was changed, so this error fits only before the first git
// write. The raw text carries the actual cause.
GitOpError integration_ownership_error(std::string_view label, std::string raw) {
    return GitOpError{
        GitErrorKind::BranchMismatch,
        fmt::format("The supervised integration receipt no longer authorizes {}. Nothing was changed.", label),
        std::move(raw),
        {}};
}

std::expected<std::optional<MergeIntegrationRun>, GitOpError> authorize_integration_git_mutation(
    Database& db, std::optional<MergeIntegrationMutationCapability> const& capability, std::string const& path,
    std::string_view label) {
    // Success has two shapes: an empty optional means the guard let an unsupervised caller pass,
    // and a filled one holds the receipt. Callers must test both layers.
    if (!capability) {
        if (auto allowed = worktree::reject_unsupervised_git_mutation(db, path); !allowed)
            return std::unexpected(integration_ownership_error(label, allowed.error()));
        return std::optional<MergeIntegrationRun>();
    }
    auto owner = worktree::assert_merge_integration_mutation_owner_record(db, *capability);
    if (!owner) return std::unexpected(integration_ownership_error(label, owner.error()));
    return std::optional<MergeIntegrationRun>(std::move(owner->run));
}

std::expected<HeldLifecycleLock, GitOpError> enter_authorized_integration_frame(
    AppState& state, std::optional<MergeIntegrationMutationCapability> const& capability, std::string const& path,
    IntegrationCommandTexts const& texts, IntegrationBoundary const& boundary) {
    auto held = take_lock(state, texts);
    if (!held) return held;
    if (!state.db) return std::unexpected(integration_ownership_error(texts.label, "the database is unavailable"));
    auto receipt = authorize_integration_git_mutation(*state.db, capability, path, texts.label);
    if (!receipt) return std::unexpected(receipt.error());  // the lock goes with held
    // A receipt exists only if a capability was given, so dereferencing the capability here is
    // valid. Unsupervised callers skip the boundary, which is why an empty boundary function would
    // throw only for supervised ones.
    if (*receipt && !boundary(**receipt, *capability))
        return std::unexpected(integration_ownership_error(texts.label, std::string(texts.boundary)));
    return held;
}

std::expected<HeldLifecycleLock, GitOpError> enter_unsupervised_integration_frame(AppState& state,
                                                                                  std::string const& path,
                                                                                  IntegrationCommandTexts const& texts) {
    auto held = take_lock(state, texts);
    if (!held) return held;
    if (!state.db) return std::unexpected(integration_ownership_error(texts.label, "the database is unavailable"));
    if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, path); !allowed)
        return std::unexpected(integration_ownership_error(texts.label, allowed.error()));
    return held;
}

// Consults neither the database nor a path, so it works without a database and its success says
// nothing about authorization.
std::expected<HeldLifecycleLock, GitOpError> enter_lock_only_integration_frame(AppState& state,
                                                                               IntegrationCommandTexts const& texts) {
    return take_lock(state, texts);
}

}  // namespace ravel::handover
