// The frame of the integration commands: the worktree lifecycle lock, then
// the caller's integration capability checked against the live receipt and
// its exact boundary (or, without one, the unsupervised-write guard), then
// the git work on a pool task that releases the lock when it returns.
//
// The frame has four forms: authorized (the lifecycle lock, then the
// capability proven against the ledger and the receipt at the command's exact
// boundary, or the unsupervised guard without a capability), unsupervised
// (the lifecycle lock and the guard; the guarded git writes share it,
// git_write/guarded_frame.h), lock-only, and plain (the operation on a pool
// task, without the lock: the checkout identity read). Each operation runs on
// a pool task that drops the lock when it returns.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "git/git_operation.h"
#include "runtime/own_task.h"
#include "storage/merge_integration_ledger.h"
#include "worktree/integration_capability.h"

namespace ravel {
class AppState;
class Database;
}  // namespace ravel

namespace ravel::worktree {
struct WorktreeLifecycleGuard;
}

namespace ravel::handover {

using git::GitOpError;
using worktree::MergeIntegrationMutationCapability;

/// The fixed texts of one integration command.
struct IntegrationCommandTexts {
    std::string_view label;         ///< what the authorization refusal names
    std::string_view lock_failure;  ///< the lifecycle lock could not be taken
    std::string_view task_stopped;  ///< the operation's task ended without a result
    std::string_view boundary;      ///< the receipt is not at the command's boundary
};

/// Whether the live receipt stands at the command's boundary for its arguments.
using IntegrationBoundary =
    std::function<bool(MergeIntegrationRun const& receipt, MergeIntegrationMutationCapability const& capability)>;

/// The lifecycle lock as the operation's task owns it.
using HeldLifecycleLock = std::shared_ptr<worktree::WorktreeLifecycleGuard>;

/// "The supervised integration receipt no longer authorizes {label}. Nothing was changed." with raw.
GitOpError integration_ownership_error(std::string_view label, std::string raw);

/// With a capability, the live receipt it proves; without one, none once the
/// unsupervised guard let the path pass. Refusals are branchMismatch errors.
std::expected<std::optional<MergeIntegrationRun>, GitOpError> authorize_integration_git_mutation(
    Database& db, std::optional<MergeIntegrationMutationCapability> const& capability, std::string const& path,
    std::string_view label);

/// Lock, authorization and boundary check of the authorized form. Blocking.
std::expected<HeldLifecycleLock, GitOpError> enter_authorized_integration_frame(
    AppState& state, std::optional<MergeIntegrationMutationCapability> const& capability, std::string const& path,
    IntegrationCommandTexts const& texts, IntegrationBoundary const& boundary);
/// Lock and unsupervised guard of the unsupervised form. Blocking.
std::expected<HeldLifecycleLock, GitOpError> enter_unsupervised_integration_frame(AppState& state,
                                                                                  std::string const& path,
                                                                                  IntegrationCommandTexts const& texts);
/// The lock alone. Blocking.
std::expected<HeldLifecycleLock, GitOpError> enter_lock_only_integration_frame(AppState& state,
                                                                               IntegrationCommandTexts const& texts);

/// Runs operation on a pool task of its own that drops the lock (when held)
/// as soon as it returns; a task that ends without a result gives unknown
/// with the task-stopped text.
template <class T>
std::expected<T, GitOpError> run_integration_operation(TaskPool& pool, HeldLifecycleLock held,
                                                       std::string_view task_stopped,
                                                       std::function<std::expected<T, GitOpError>()> operation) {
    auto outcome = run_on_own_task(pool, [held = std::move(held), operation = std::move(operation)]() mutable {
        auto result = operation();
        held.reset();
        return result;
    });
    if (!outcome)
        return std::unexpected(GitOpError{git::GitErrorKind::Unknown, std::string(task_stopped), outcome.error(), {}});
    return std::move(*outcome);
}

/// The unsupervised form whole: lock, guard for path, operation. Blocking.
template <class T>
std::expected<T, GitOpError> run_unsupervised_git_mutation(AppState& state, TaskPool& pool, std::string const& path,
                                                           IntegrationCommandTexts const& texts,
                                                           std::function<std::expected<T, GitOpError>()> operation) {
    auto held = enter_unsupervised_integration_frame(state, path, texts);
    if (!held) return std::unexpected(held.error());
    return run_integration_operation<T>(pool, std::move(*held), texts.task_stopped, std::move(operation));
}

/// The authorized form whole. Blocking.
template <class T>
std::expected<T, GitOpError> run_authorized_integration_command(
    AppState& state, TaskPool& pool, std::optional<MergeIntegrationMutationCapability> const& capability,
    std::string const& path, IntegrationCommandTexts const& texts, IntegrationBoundary const& boundary,
    std::function<std::expected<T, GitOpError>()> operation) {
    auto held = enter_authorized_integration_frame(state, capability, path, texts, boundary);
    if (!held) return std::unexpected(held.error());
    return run_integration_operation<T>(pool, std::move(*held), texts.task_stopped, std::move(operation));
}

/// The lock-only form whole. Blocking.
template <class T>
std::expected<T, GitOpError> run_lock_only_integration_command(AppState& state, TaskPool& pool,
                                                               IntegrationCommandTexts const& texts,
                                                               std::function<std::expected<T, GitOpError>()> operation) {
    auto held = enter_lock_only_integration_frame(state, texts);
    if (!held) return std::unexpected(held.error());
    return run_integration_operation<T>(pool, std::move(*held), texts.task_stopped, std::move(operation));
}

}  // namespace ravel::handover
