// The merge of a writer step's branch into its target inside the durable
// merge fence, after the writer's changes are proven within its frozen write
// scope, and the reconciliation of merge intents a crash left pending.
#pragma once

#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "git/git_operation.h"
#include "orchestration/inputs.h"
#include "orchestration/records.h"

namespace ravel {

class AppState;
class Database;
class Shell;
struct OrchestrationMergeContext;

namespace commands::orchestration {

class OrchestrationRunEffects;

/// A fenced merge's result and the events the fence appended, in order.
struct MergeStepOutcome {
    git::GitOpResult result;
    std::vector<ravel::orchestration::OrchestrationEvent> events;
};

/// "The orchestration writer has no valid native terminal authority. Refresh the run before integrating."
inline constexpr std::string_view kMergeAuthorityRefusal =
    "The orchestration writer has no valid native terminal authority. Refresh the run before integrating.";
/// "The orchestration merge fence is stale. Refresh the run before integrating."
inline constexpr std::string_view kMergeFenceRefusal =
    "The orchestration merge fence is stale. Refresh the run before integrating.";
/// The write-scope refusal's sentence.
inline constexpr std::string_view kWriteScopeRefusal =
    "The orchestration writer's Git changes could not be proven within its frozen write scope. Refresh or re-plan "
    "the run before integrating.";

/// The merge commit message of a first merge.
std::string orchestration_merge_commit_message(std::string_view source, std::string_view target,
                                               ravel::orchestration::OrchestrationMergeStepInput const& input);

/// The merge through the fence: with a session id the writer's attested
/// terminal is its completion, without one the input's offered completion.
std::expected<MergeStepOutcome, git::GitOpError> orchestration_merge_step_with_authority_inner(
    Database& db, OrchestrationRunEffects& effects, ravel::orchestration::OrchestrationMergeStepInput const& input,
    std::optional<std::string> const& session_id);

/// The command body: proves the writer's authority, merges, emits.
std::expected<git::GitOpResult, git::GitOpError> orchestration_merge_step(
    Shell& shell, AppState& state, ravel::orchestration::OrchestrationMergeStepInput const& input);

/// Refuses changed paths outside the context's write scope (no git run for a
/// broad writer).
std::expected<void, git::GitOpError> enforce_orchestration_merge_write_scope(OrchestrationMergeContext const& context);
/// The paths of one "diff --name-status -z" output.
std::expected<std::set<std::string>, git::GitOpError> parse_orchestration_name_status_z(std::string_view output);
/// A path as git printed it, when it is exactly a write-scope path.
std::expected<std::string, git::GitOpError> normalize_orchestration_diff_path(std::string_view path);
/// The write-scope refusal with a detail and the offending paths.
git::GitOpError orchestration_write_scope_error(std::string raw, std::vector<std::string> files = {});

/// Reconciles one intent by its operation key; emits nothing.
std::expected<MergeStepOutcome, git::GitOpError> orchestration_reconcile_merge_intent_inner(
    Database& db, OrchestrationRunEffects& effects, std::string const& operation_key);
/// The run's pending intents.
std::expected<std::vector<ravel::orchestration::OrchestrationMergeIntent>, std::string>
orchestration_list_pending_merge_intents_inner(Database& db, std::string const& run_id);

/// Resumes a paused run once every pending merge intent is reconciled.
std::expected<ravel::orchestration::OrchestrationRun, std::string> orchestration_resume_run(Shell& shell,
                                                                                            AppState& state,
                                                                                            std::string const& run_id);

}  // namespace commands::orchestration
}  // namespace ravel
