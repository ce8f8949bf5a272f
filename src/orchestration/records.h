// The records through which orchestration code sees its durable state: the
// run and step statuses with the step transition table, the stored records
// (definitions, runs, step attempts, events, approvals, artifacts, merge
// intents), the run detail, and the working records passed between the store
// and its transactional rules. Each stored record has a row mapper
// (orchestration/rows.h) and a JSON form with camelCase keys, every key
// always written (an absent value as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/read.h"

namespace ravel::orchestration {

/// The status of a run, stored and written as its snake_case text.
enum class OrchestrationRunStatus {
    Draft,
    Validating,
    AwaitingApproval,
    Queued,
    Running,
    Paused,
    WaitingUser,
    Succeeded,
    Failed,
    Cancelled,
    Recovering,
};

/// The status of one step attempt, stored and written as its snake_case text.
enum class OrchestrationStepStatus {
    Pending,
    Ready,
    Running,
    Verifying,
    WaitingApproval,
    Merging,
    Succeeded,
    Failed,
    Skipped,
    Cancelled,
};

/// The stored text of a status.
std::string_view as_str(OrchestrationRunStatus status);
std::string_view as_str(OrchestrationStepStatus status);
/// The status of an exact stored text (case-sensitive, untrimmed).
std::optional<OrchestrationRunStatus> run_status_from_text(std::string_view text);
std::optional<OrchestrationStepStatus> step_status_from_text(std::string_view text);
/// Succeeded, failed or cancelled (a recovering run is not terminal).
bool is_terminal(OrchestrationRunStatus status);
/// Succeeded, failed, skipped or cancelled.
bool is_terminal(OrchestrationStepStatus status);
/// Whether the step transition table allows from → to (a status to itself
/// always is).
bool can_transition_to(OrchestrationStepStatus from, OrchestrationStepStatus to);

/// A saved, reusable plan.
struct OrchestrationDefinition {
    std::string id;
    std::optional<std::string> project_path;
    std::string name;
    std::string description;
    std::int64_t version = 1;
    Json plan;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// One execution of a plan for one project.
struct OrchestrationRun {
    std::string id;
    std::optional<std::string> definition_id;
    std::optional<std::int64_t> definition_version;
    std::string project_path;
    std::string objective;
    /// The run's written specification beside its objective.
    std::string specification;
    Json plan;
    Json policy;
    Json budget;
    std::optional<std::string> base_sha;
    OrchestrationRunStatus status = OrchestrationRunStatus::Queued;
    std::int64_t last_event_seq = 0;
    std::optional<std::string> error_message;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
};

/// One attempt at one plan node.
struct OrchestrationStepAttempt {
    std::string id;
    std::string run_id;
    std::string node_id;
    std::int64_t attempt = 1;
    OrchestrationStepStatus status = OrchestrationStepStatus::Pending;
    Json executor;
    std::optional<std::string> session_id;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    Json input;
    Json output;
    std::optional<std::string> error_message;
    /// Present only while the cost is known.
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::optional<std::int64_t> started_at;
    std::optional<std::int64_t> finished_at;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
};

/// One entry of a run's event journal, identified by (run id, seq).
struct OrchestrationEvent {
    std::string run_id;
    std::int64_t seq = 0;
    std::optional<std::string> step_id;
    std::string event_type;
    Json payload;
    std::int64_t created_at = 0;
};

/// A request for a human decision and its outcome; status is one of
/// "pending", "approved", "rejected", "cancelled".
struct OrchestrationApproval {
    std::string id;
    std::string run_id;
    std::optional<std::string> step_id;
    std::optional<std::int64_t> attempt;
    std::optional<std::string> snapshot_sha;
    std::optional<std::string> binding_key;
    std::optional<std::string> request_hash;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::uint64_t> timeout_ms;
    std::string kind;
    std::string prompt;
    std::string status;
    std::int64_t requested_at = 0;
    std::optional<std::int64_t> decided_at;
    std::optional<std::string> decided_by;
    std::optional<std::string> note;
};

/// What the native confirmation dialog shows of a pending bound approval.
struct OrchestrationNativeApprovalSubject {
    OrchestrationApproval approval;
    std::string project_path;
    std::optional<std::string> source_branch;
};

/// A file or result a step attempt produced.
struct OrchestrationArtifact {
    std::string id;
    std::string run_id;
    std::optional<std::string> step_id;
    std::optional<std::int64_t> attempt;
    std::string kind;
    std::string name;
    std::string uri;
    std::optional<std::string> sha256;
    Json metadata;
    std::int64_t created_at = 0;
};

/// The durable intent of one orchestration merge.
struct OrchestrationMergeIntent {
    std::string operation_key;
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string source_branch;
    std::string target_branch;
    std::string source_sha;
    std::string target_sha;
    std::int64_t created_at = 0;
};

/// A run with every attempt of it, ordered by node id, then attempt.
struct OrchestrationRunDetail {
    OrchestrationRun run;
    std::vector<OrchestrationStepAttempt> steps;
};

/// The completion a writer step stages while it merges (no JSON form).
struct OrchestrationMergeCompletion {
    Json output;
    /// None when no cost figure is available.
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

/// How a managed agent turn ended.
enum class OrchestrationTerminalOutcome { Succeeded, Failed, Cancelled };

/// "succeeded", "failed", "cancelled".
std::string_view as_str(OrchestrationTerminalOutcome outcome);
std::optional<OrchestrationTerminalOutcome> terminal_outcome_from_text(std::string_view text);

/// The staged terminal record of one managed agent turn (no JSON form).
struct OrchestrationAgentTerminalAttestation {
    OrchestrationTerminalOutcome outcome = OrchestrationTerminalOutcome::Succeeded;
    Json output;
    std::optional<std::string> error_message;
    /// Present only when the cost is known.
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

/// The one failure a terminal evidence summary reports.
struct V2TerminalFailure {
    OrchestrationStepStatus status = OrchestrationStepStatus::Failed;
    std::string message;
    std::string event_type;
};

/// The durable terminal evidence of one version-2 step attempt; this record
/// owns its failure slot, the evidence collection fills in the rest.
struct V2TerminalEvidenceSummary {
    /// The usage the attempt's review executions report; the cost stays
    /// known only while every review reported one.
    bool cost_known = true;
    double cost_usd = 0.0;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    /// One JSON object per terminal command execution, review execution and
    /// decided approval, in their durable order.
    std::vector<Json> command_proofs;
    std::vector<Json> review_proofs;
    std::vector<Json> approval_proofs;
    std::optional<V2TerminalFailure> failure;

    /// Keeps the first failure, except that a failed outcome replaces a
    /// cancellation.
    void record_failure(OrchestrationStepStatus status, std::string message, std::string event_type);
};

}  // namespace ravel::orchestration

RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationRunStatus)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationStepStatus)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationDefinition)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationRun)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationStepAttempt)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationEvent)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationApproval)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationArtifact)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationMergeIntent)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationRunDetail)
