// The input records of the orchestration commands. Each command takes its
// whole request as one record under the argument name "input", sent as an
// object (by key; unknown keys are skipped) or as an array (by position, in
// field order). Decoding checks only JSON shape and field types with the
// record reader's standard messages; whether a value is acceptable is the
// store's and the validator's question.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/read.h"
#include "orchestration/records.h"

namespace ravel::orchestration {

/// orchestration_save_definition.
struct SaveOrchestrationDefinitionInput {
    std::optional<std::string> id;
    std::optional<std::string> project_path;
    std::string name;
    std::string description;
    Json plan;
};

/// orchestration_start_run.
struct StartOrchestrationRunInput {
    std::optional<std::string> id;
    std::optional<std::string> request_hash;
    std::optional<std::string> definition_id;
    std::string project_path;
    std::string objective;
    /// The run's written specification beside its objective.
    std::string specification;
    Json plan;
    Json policy = Json::object();
    Json budget = Json::object();
    std::optional<std::string> base_sha;
};

/// orchestration_request_approval.
struct RequestOrchestrationApprovalInput {
    std::optional<std::string> id;
    std::string run_id;
    std::optional<std::string> step_id;
    std::optional<std::int64_t> attempt;
    std::optional<std::string> snapshot_sha;
    std::optional<std::string> binding_key;
    std::optional<std::string> command;
    std::optional<std::string> cwd;
    std::optional<std::uint64_t> timeout_ms;
    std::string kind;
    std::string prompt;
};

/// orchestration_resolve_approval.
struct ResolveOrchestrationApprovalInput {
    std::string approval_id;
    bool approved = false;
    std::optional<std::string> decided_by;
    std::optional<std::string> note;
};

/// orchestration_transition_run.
struct TransitionOrchestrationRunInput {
    std::string run_id;
    OrchestrationRunStatus status = OrchestrationRunStatus::Draft;
    std::optional<std::string> error;
};

/// orchestration_transition_step, _complete_proven_step and _try_start_step.
struct TransitionOrchestrationStepInput {
    std::string run_id;
    std::string step_id;
    OrchestrationStepStatus status = OrchestrationStepStatus::Pending;
    std::optional<std::int64_t> attempt;
    std::optional<std::string> session_id;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;
    /// A JSON null counts as absent.
    std::optional<Json> output;
    std::optional<std::string> error;
    std::optional<double> cost_usd;
    std::optional<std::int64_t> input_tokens;
    std::optional<std::int64_t> output_tokens;
};

/// orchestration_complete_agent_task.
struct CompleteV2AgentTaskInput {
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string session_id;
    Json output;
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

/// orchestration_terminalize_budget, and what the duration-budget scan yields.
struct TerminalizeV2BudgetInput {
    std::string run_id;
    std::string kind;
    std::optional<std::string> blocked_step_id;
};

/// orchestration_reassign_step.
struct ReassignOrchestrationStepInput {
    std::string run_id;
    std::string step_id;
    Json executor;
};

/// orchestration_merge_step: the reviewed merge of a writer attempt and the
/// writer completion a repeated call offers.
struct OrchestrationMergeStepInput {
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string branch;
    std::string expected_target;
    std::string expected_source_sha;
    std::string expected_target_sha;
    Json output;
    std::optional<double> cost_usd;
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
};

/// orchestration_append_event.
struct AppendOrchestrationEventInput {
    std::string run_id;
    std::optional<std::string> step_id;
    std::string event_type;
    Json payload = Json::object();
};

/// orchestration_save_artifact.
struct SaveOrchestrationArtifactInput {
    std::optional<std::string> id;
    std::string run_id;
    std::optional<std::string> step_id;
    std::optional<std::int64_t> attempt;
    std::string kind;
    std::string name;
    std::string uri;
    std::optional<std::string> sha256;
    Json metadata = Json::object();
};

/// The wording of a command argument that failed to decode:
/// "invalid args `{key}` for command `{command}`: {text}".
std::string orchestration_argument_error(std::string_view command, std::string_view key, std::string_view text);
/// "command {command} missing required key {key}".
std::string orchestration_missing_key(std::string_view command, std::string_view key);

/// Decodes a command's "input" argument as the command's dispatcher does:
/// the record, or the whole error string the command answers with.
template <class T>
std::expected<T, std::string> decode_orchestration_input(std::string_view command, Json const& args) {
    constexpr std::string_view key = "input";
    auto member = args.is_object() ? args.find(key) : args.end();
    if (member == args.end())
        return std::unexpected(orchestration_argument_error(command, key, orchestration_missing_key(command, key)));
    auto record = json::Reader<T>::read(*member);
    if (!record) return std::unexpected(orchestration_argument_error(command, key, record.error()));
    return std::move(*record);
}

}  // namespace ravel::orchestration

RAVEL_JSON_DECLARE(ravel::orchestration::SaveOrchestrationDefinitionInput)
RAVEL_JSON_DECLARE(ravel::orchestration::StartOrchestrationRunInput)
RAVEL_JSON_DECLARE(ravel::orchestration::RequestOrchestrationApprovalInput)
RAVEL_JSON_DECLARE(ravel::orchestration::ResolveOrchestrationApprovalInput)
RAVEL_JSON_DECLARE(ravel::orchestration::TransitionOrchestrationRunInput)
RAVEL_JSON_DECLARE(ravel::orchestration::TransitionOrchestrationStepInput)
RAVEL_JSON_DECLARE(ravel::orchestration::CompleteV2AgentTaskInput)
RAVEL_JSON_DECLARE(ravel::orchestration::TerminalizeV2BudgetInput)
RAVEL_JSON_DECLARE(ravel::orchestration::ReassignOrchestrationStepInput)
RAVEL_JSON_DECLARE(ravel::orchestration::OrchestrationMergeStepInput)
RAVEL_JSON_DECLARE(ravel::orchestration::AppendOrchestrationEventInput)
RAVEL_JSON_DECLARE(ravel::orchestration::SaveOrchestrationArtifactInput)
