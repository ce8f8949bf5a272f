/*
 * Describes, as compile-time tables, how the orchestration inputs map to JSON records, and words
 * two kinds of argument error. Each table ties a member pointer to its JSON key and marks the key
 * required or optional; the macro calls after the tables then define the record code for the same
 * twelve types. The tables judge keys one by one and hold no rule between them, so a condition on
 * a combination of fields cannot be expressed here. The two functions at the end pass their text
 * on to the shell's command helpers and share no state with the tables.
 */
#include "orchestration/inputs.h"

#include "json/record.h"
#include "shell/command.h"

namespace ravel::json {

using namespace ravel::orchestration;

// The specialisation stands in ravel::json because a template is specialised in its own or an
// enclosing namespace. A definition can be given without an id or a project, but not without a
// name and a plan.
template <>
struct RecordSpec<SaveOrchestrationDefinitionInput> {
    using T = SaveOrchestrationDefinitionInput;
    // A literal of its own, not derived from T, so renaming the type leaves it unchanged until it
    // is edited too.
    static constexpr std::string_view name = "SaveOrchestrationDefinitionInput";
    // The key is spelled out beside the member: project_path is read under "projectPath". Renaming
    // the C++ member therefore leaves the JSON as it was, while editing the string changes what
    // callers must send. The array takes its length from the entries, so a new field needs just a
    // new line here.
    static constexpr FieldSpec fields[] = {
        optional<&T::id>("id"),
        optional<&T::project_path>("projectPath"),
        required<&T::name>("name"),
        optional<&T::description>("description"),
        required<&T::plan>("plan"),
    };
};

// The plan and the objective are required even when definitionId is given, so naming a definition
// does not spare the caller from sending the plan itself.
template <>
struct RecordSpec<StartOrchestrationRunInput> {
    using T = StartOrchestrationRunInput;
    static constexpr std::string_view name = "StartOrchestrationRunInput";
    static constexpr FieldSpec fields[] = {
        optional<&T::id>("id"),
        optional<&T::request_hash>("requestHash"),
        optional<&T::definition_id>("definitionId"),
        required<&T::project_path>("projectPath"),
        required<&T::objective>("objective"),
        optional<&T::specification>("specification"),
        required<&T::plan>("plan"),
        optional<&T::policy>("policy"),
        optional<&T::budget>("budget"),
        optional<&T::base_sha>("baseSha"),
    };
};

// A request needs just its run, kind and prompt. The step, attempt, snapshot and command details
// are each optional on their own: a cwd without a command still fits this table.
template <>
struct RecordSpec<RequestOrchestrationApprovalInput> {
    using T = RequestOrchestrationApprovalInput;
    static constexpr std::string_view name = "RequestOrchestrationApprovalInput";
    static constexpr FieldSpec fields[] = {
        optional<&T::id>("id"),
        required<&T::run_id>("runId"),
        optional<&T::step_id>("stepId"),
        optional<&T::attempt>("attempt"),
        optional<&T::snapshot_sha>("snapshotSha"),
        optional<&T::binding_key>("bindingKey"),
        optional<&T::command>("command"),
        optional<&T::cwd>("cwd"),
        optional<&T::timeout_ms>("timeoutMs"),
        required<&T::kind>("kind"),
        required<&T::prompt>("prompt"),
    };
};

// The approved key is required, so an answer that leaves it out is not taken for a yes or a no.
template <>
struct RecordSpec<ResolveOrchestrationApprovalInput> {
    using T = ResolveOrchestrationApprovalInput;
    static constexpr std::string_view name = "ResolveOrchestrationApprovalInput";
    static constexpr FieldSpec fields[] = {
        required<&T::approval_id>("approvalId"),
        required<&T::approved>("approved"),
        optional<&T::decided_by>("decidedBy"),
        optional<&T::note>("note"),
    };
};

template <>
struct RecordSpec<TransitionOrchestrationRunInput> {
    using T = TransitionOrchestrationRunInput;
    static constexpr std::string_view name = "TransitionOrchestrationRunInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        required<&T::status>("status"),
        optional<&T::error>("error"),
    };
};

// The attempt and session are optional here, so a step can change status without naming either;
// CompleteV2AgentTaskInput demands both.
template <>
struct RecordSpec<TransitionOrchestrationStepInput> {
    using T = TransitionOrchestrationStepInput;
    static constexpr std::string_view name = "TransitionOrchestrationStepInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        required<&T::step_id>("stepId"),
        required<&T::status>("status"),
        optional<&T::attempt>("attempt"),
        optional<&T::session_id>("sessionId"),
        optional<&T::worktree_path>("worktreePath"),
        optional<&T::branch>("branch"),
        optional<&T::output>("output"),
        optional<&T::error>("error"),
        optional<&T::cost_usd>("costUsd"),
        optional<&T::input_tokens>("inputTokens"),
        optional<&T::output_tokens>("outputTokens"),
    };
};

// Run, step, attempt and session are all required, which ties a result to one exact attempt of a
// step. There is no status key, unlike in the step transition.
template <>
struct RecordSpec<CompleteV2AgentTaskInput> {
    using T = CompleteV2AgentTaskInput;
    static constexpr std::string_view name = "CompleteV2AgentTaskInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        required<&T::step_id>("stepId"),
        required<&T::attempt>("attempt"),
        required<&T::session_id>("sessionId"),
        optional<&T::output>("output"),
        optional<&T::cost_usd>("costUsd"),
        optional<&T::input_tokens>("inputTokens"),
        optional<&T::output_tokens>("outputTokens"),
    };
};

template <>
struct RecordSpec<TerminalizeV2BudgetInput> {
    using T = TerminalizeV2BudgetInput;
    static constexpr std::string_view name = "TerminalizeV2BudgetInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        required<&T::kind>("kind"),
        optional<&T::blocked_step_id>("blockedStepId"),
    };
};

// The branch, the target and both expected commits are required, so the caller has to state which
// source and target state the merge was meant for. The output and usage figures may be left out.
template <>
struct RecordSpec<OrchestrationMergeStepInput> {
    using T = OrchestrationMergeStepInput;
    static constexpr std::string_view name = "OrchestrationMergeStepInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        required<&T::step_id>("stepId"),
        required<&T::attempt>("attempt"),
        required<&T::branch>("branch"),
        required<&T::expected_target>("expectedTarget"),
        required<&T::expected_source_sha>("expectedSourceSha"),
        required<&T::expected_target_sha>("expectedTargetSha"),
        optional<&T::output>("output"),
        optional<&T::cost_usd>("costUsd"),
        optional<&T::input_tokens>("inputTokens"),
        optional<&T::output_tokens>("outputTokens"),
    };
};

template <>
struct RecordSpec<ReassignOrchestrationStepInput> {
    using T = ReassignOrchestrationStepInput;
    static constexpr std::string_view name = "ReassignOrchestrationStepInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        required<&T::step_id>("stepId"),
        required<&T::executor>("executor"),
    };
};

// Without a stepId the event belongs to the run as a whole.
template <>
struct RecordSpec<AppendOrchestrationEventInput> {
    using T = AppendOrchestrationEventInput;
    static constexpr std::string_view name = "AppendOrchestrationEventInput";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        optional<&T::step_id>("stepId"),
        required<&T::event_type>("eventType"),
        optional<&T::payload>("payload"),
    };
};

// The uri, sha256 and metadata are independent: an artifact with a uri and no hash fits the table.
template <>
struct RecordSpec<SaveOrchestrationArtifactInput> {
    using T = SaveOrchestrationArtifactInput;
    static constexpr std::string_view name = "SaveOrchestrationArtifactInput";
    static constexpr FieldSpec fields[] = {
        optional<&T::id>("id"),
        required<&T::run_id>("runId"),
        optional<&T::step_id>("stepId"),
        optional<&T::attempt>("attempt"),
        required<&T::kind>("kind"),
        required<&T::name>("name"),
        optional<&T::uri>("uri"),
        optional<&T::sha256>("sha256"),
        optional<&T::metadata>("metadata"),
    };
};

}  // namespace ravel::json

// These calls sit at global scope, hence the fully qualified names, and follow the tables because
// a specialisation must be declared before the first use that would instantiate it. A new input
// type needs both its table above and a line here.
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::SaveOrchestrationDefinitionInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::StartOrchestrationRunInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::RequestOrchestrationApprovalInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::ResolveOrchestrationApprovalInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::TransitionOrchestrationRunInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::TransitionOrchestrationStepInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::CompleteV2AgentTaskInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::TerminalizeV2BudgetInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::ReassignOrchestrationStepInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationMergeStepInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::AppendOrchestrationEventInput)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::SaveOrchestrationArtifactInput)

namespace ravel::orchestration {

// Wraps the text of a failed argument with the command and key it belongs to.
std::string orchestration_argument_error(std::string_view command, std::string_view key, std::string_view text) {
    // The helper takes the key first and the command second, the reverse of this function's own
    // order. Both are string views, so swapping them would still compile and just misname the two
    // in the message.
    return command_detail::wrap_arg_error(key, command, text);
}

// Words the error for a key that was not given; here the helper takes the command first, unlike
// wrap_arg_error.
std::string orchestration_missing_key(std::string_view command, std::string_view key) {
    return command_detail::missing_key(command, key);
}

}  // namespace ravel::orchestration
