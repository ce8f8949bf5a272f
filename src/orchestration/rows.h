// Row mappers of the orchestration records: each reads one result row by
// column position, in the order of its column list, which every query that
// feeds it splices in whole ("SELECT {} FROM orchestration_runs WHERE id = ?1").
// A row that does not fit (a NULL where a value is required, an unknown
// status text, a JSON column that does not parse, a negative approval
// time-out) fails with a conversion error naming its column; no partial record
// is ever returned.
#pragma once

#include <string_view>

#include "json/json.h"
#include "orchestration/records.h"
#include "storage/sqlite.h"

namespace ravel::orchestration {

inline constexpr std::string_view kDefinitionColumns =
    "id, project_path, name, description, version, plan_json, created_at, updated_at";
inline constexpr std::string_view kRunColumns =
    "id, definition_id, definition_version, project_path, objective, specification, plan_json, policy_json, "
    "budget_json, base_sha, status, last_event_seq, error_message, created_at, updated_at, started_at, finished_at";
inline constexpr std::string_view kStepColumns =
    "id, run_id, node_id, attempt, status, executor_json, session_id, worktree_path, branch, input_json, "
    "output_json, error_message, CASE WHEN cost_usd_known = 1 THEN cost_usd ELSE NULL END, input_tokens, "
    "output_tokens, started_at, finished_at, created_at, updated_at";
inline constexpr std::string_view kEventColumns = "run_id, seq, step_id, event_type, payload_json, created_at";
inline constexpr std::string_view kApprovalColumns =
    "id, run_id, step_id, attempt, snapshot_sha, binding_key, request_hash, command, cwd, timeout_ms, kind, "
    "prompt, status, requested_at, decided_at, decided_by, note";
inline constexpr std::string_view kArtifactColumns =
    "id, run_id, step_id, attempt, kind, name, uri, sha256, metadata_json, created_at";
inline constexpr std::string_view kMergeIntentColumns =
    "operation_key, run_id, step_id, attempt, source_branch, target_branch, source_sha, target_sha, created_at";

/// A JSON column read as text and parsed as one document. (The text parser
/// of json/json.h stays visible beside it.)
sqlite::Result<Json> parse_json(sqlite::Statement const& row, int col);
using ::ravel::parse_json;
/// The run status at column 10 of a run row; "Unknown orchestration run
/// status: {}" for any other text.
sqlite::Result<OrchestrationRunStatus> run_status_from_row(sqlite::Statement const& row);
/// The step status at column 4 of a step row; "Unknown orchestration step
/// status: {}" for any other text.
sqlite::Result<OrchestrationStepStatus> step_status_from_row(sqlite::Statement const& row);

sqlite::Result<OrchestrationDefinition> map_definition(sqlite::Statement const& row);
sqlite::Result<OrchestrationRun> map_run(sqlite::Statement const& row);
sqlite::Result<OrchestrationStepAttempt> map_step(sqlite::Statement const& row);
sqlite::Result<OrchestrationEvent> map_event(sqlite::Statement const& row);
sqlite::Result<OrchestrationApproval> map_approval(sqlite::Statement const& row);
sqlite::Result<OrchestrationArtifact> map_artifact(sqlite::Statement const& row);
sqlite::Result<OrchestrationMergeIntent> map_merge_intent(sqlite::Statement const& row);

}  // namespace ravel::orchestration
