#include "handover/integration_frame.h"

#include <memory>

#include <fmt/format.h>

#include "app_state/app_state.h"
#include "json/json.h"
#include "runtime/own_task.h"
#include "storage/merge_integration_ledger.h"
#include "storage/merge_integration_receipt.h"
#include "worktree/integration_guard.h"
#include "worktree/worktree_roots.h"

namespace ravel::handover {

namespace {

using git::GitErrorKind;
using git::GitOpError;

std::unexpected<GitOpError> not_authorized(std::string_view label, std::string raw) {
    return std::unexpected(GitOpError{
        GitErrorKind::BranchMismatch,
        fmt::format("The supervised integration receipt no longer authorizes {}. Nothing was changed.", label),
        std::move(raw),
        {}});
}

// The whole live receipt of the run, for the boundary check.
std::expected<MergeIntegrationRun, std::string> full_receipt(Database& db, std::string const& run_id) {
    auto row = load_merge_integration_receipt(db, run_id);
    if (!row) return std::unexpected(row.error().message());
    if (!*row) return std::unexpected(fmt::format("The supervised integration receipt {} no longer exists.", run_id));
    auto payload = parse_json((*row)->payload_json);
    if (!payload) return std::unexpected(payload.error().message);
    return read_merge_integration_run(*payload);
}

}  // namespace

std::expected<MergeHandoverResult, GitOpError> merge_handover_guarded(
    AppState& state, TaskPool& pool, std::optional<worktree::MergeIntegrationMutationCapability> const& capability,
    std::string const& project_path, std::string const& source_branch, std::string const& source_tip,
    std::string const& expected_base_branch, std::string const& expected_base_head) {
    static constexpr std::string_view kLabel = "the guarded base merge";
    auto guard = worktree::acquire_worktree_lifecycle_guard(state);
    if (!guard)
        return std::unexpected(GitOpError{GitErrorKind::Unknown, "Couldn't lock the base checkout for the guarded merge.",
                                          guard.error(), {}});
    if (!state.db) return not_authorized(kLabel, "the database is unavailable");
    if (capability) {
        auto owner = worktree::assert_merge_integration_mutation_owner(*state.db, *capability);
        if (!owner) return not_authorized(kLabel, owner.error());
        auto receipt = full_receipt(*state.db, capability->run_id);
        if (!receipt) return not_authorized(kLabel, receipt.error());
        auto const& r = *receipt;
        bool const at_boundary = r.phase == "integrating" && r.integration_dispatch_started &&
                                 r.integrated_source_tip == source_tip && r.expected_source_head == source_tip &&
                                 r.base_branch == expected_base_branch && r.expected_base_head == expected_base_head &&
                                 capability->project_path == project_path &&
                                 capability->source_branch == source_branch;
        if (!at_boundary)
            return not_authorized(kLabel,
                                  "The receipt is not at an authorized guarded-dispatch boundary for this exact source tip.");
    } else if (auto allowed = worktree::reject_unsupervised_git_mutation(*state.db, project_path); !allowed) {
        return not_authorized(kLabel, allowed.error());
    }
    // The task owns the lock and drops it the moment the merge returns.
    auto outcome = run_on_own_task(
        pool, [held = std::make_shared<worktree::WorktreeLifecycleGuard>(std::move(*guard)), project_path,
               source_branch, source_tip, expected_base_branch, expected_base_head]() mutable {
            auto result = merge_handover_guarded_inner(project_path, source_branch, source_tip, expected_base_branch,
                                                       expected_base_head);
            held.reset();
            return result;
        });
    if (!outcome)
        return std::unexpected(GitOpError{GitErrorKind::Unknown,
                                          "The guarded merge task stopped before it returned a result.",
                                          outcome.error(), {}});
    return std::move(*outcome);
}

}  // namespace ravel::handover
