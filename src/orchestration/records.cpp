/*
 * Maps the orchestration enums and records to JSON and supplies the status logic that works on
 * them. Each specialisation in the json namespace lists a type's texts or its keys with their
 * members, and the macros after them define the JSON support from those lists. The status
 * functions in the second half use the same text tables, so stored text and JSON text cannot drift
 * apart. Status and outcome numbers serve as array indexes and, for step transitions, as bit
 * positions, which ties the declaration order of the enums to the tables here.
 */
#include "orchestration/records.h"

#include <array>
#include <cstdint>

#include "json/record.h"

namespace ravel::json {

using namespace ravel::orchestration;

template <>
struct EnumSpec<OrchestrationRunStatus> {
    static constexpr std::string_view name = "OrchestrationRunStatus";
    // Listed in the declaration order of the enum, because as_str uses the status number as the
    // index. For example, WaitingUser is number 6 and finds "waiting_user". A status added in the
    // middle of the enum needs its text at the same position here, or every later status gets the
    // wrong text.
    static constexpr std::string_view names[] = {
        "draft",  "validating",   "awaiting_approval", "queued",    "running",    "paused",
        "waiting_user", "succeeded", "failed",          "cancelled", "recovering",
    };
};

template <>
struct EnumSpec<OrchestrationStepStatus> {
    static constexpr std::string_view name = "OrchestrationStepStatus";
    // These follow the enum's declaration order too. The same numbers also pick the row and the
    // bit in kStepTransitions, so a reordering has to be carried through both tables.
    static constexpr std::string_view names[] = {
        "pending", "ready", "running", "verifying", "waiting_approval",
        "merging", "succeeded", "failed", "skipped", "cancelled",
    };
};

// Each entry pairs a member pointer with a separately spelled key, so renaming the C++ member
// leaves the JSON key unchanged. As in the other records here, optional is used exactly for the
// members declared as std::optional and required for the rest.
template <>
struct RecordSpec<OrchestrationDefinition> {
    using T = OrchestrationDefinition;
    static constexpr std::string_view name = "OrchestrationDefinition";
    static constexpr FieldSpec fields[] = {
        required<&T::id>("id"),
        optional<&T::project_path>("projectPath"),
        required<&T::name>("name"),
        required<&T::description>("description"),
        required<&T::version>("version"),
        required<&T::plan>("plan"),
        required<&T::created_at>("createdAt"),
        required<&T::updated_at>("updatedAt"),
    };
};

template <>
struct RecordSpec<OrchestrationRun> {
    using T = OrchestrationRun;
    static constexpr std::string_view name = "OrchestrationRun";
    static constexpr FieldSpec fields[] = {
        required<&T::id>("id"),
        optional<&T::definition_id>("definitionId"),
        optional<&T::definition_version>("definitionVersion"),
        required<&T::project_path>("projectPath"),
        required<&T::objective>("objective"),
        required<&T::specification>("specification"),
        required<&T::plan>("plan"),
        required<&T::policy>("policy"),
        required<&T::budget>("budget"),
        optional<&T::base_sha>("baseSha"),
        required<&T::status>("status"),
        required<&T::last_event_seq>("lastEventSeq"),
        optional<&T::error_message>("errorMessage"),
        required<&T::created_at>("createdAt"),
        required<&T::updated_at>("updatedAt"),
        optional<&T::started_at>("startedAt"),
        optional<&T::finished_at>("finishedAt"),
    };
};

// The cost is optional while both token counts are required, so an unknown cost stays distinct
// from a cost of 0.
template <>
struct RecordSpec<OrchestrationStepAttempt> {
    using T = OrchestrationStepAttempt;
    static constexpr std::string_view name = "OrchestrationStepAttempt";
    static constexpr FieldSpec fields[] = {
        required<&T::id>("id"),
        required<&T::run_id>("runId"),
        required<&T::node_id>("nodeId"),
        required<&T::attempt>("attempt"),
        required<&T::status>("status"),
        required<&T::executor>("executor"),
        optional<&T::session_id>("sessionId"),
        optional<&T::worktree_path>("worktreePath"),
        optional<&T::branch>("branch"),
        required<&T::input>("input"),
        required<&T::output>("output"),
        optional<&T::error_message>("errorMessage"),
        optional<&T::cost_usd>("costUsd"),
        required<&T::input_tokens>("inputTokens"),
        required<&T::output_tokens>("outputTokens"),
        optional<&T::started_at>("startedAt"),
        optional<&T::finished_at>("finishedAt"),
        required<&T::created_at>("createdAt"),
        required<&T::updated_at>("updatedAt"),
    };
};

// There is no id key, since the run id and seq together identify an event. An event without a step
// id is still a valid record.
template <>
struct RecordSpec<OrchestrationEvent> {
    using T = OrchestrationEvent;
    static constexpr std::string_view name = "OrchestrationEvent";
    static constexpr FieldSpec fields[] = {
        required<&T::run_id>("runId"),
        required<&T::seq>("seq"),
        optional<&T::step_id>("stepId"),
        required<&T::event_type>("eventType"),
        required<&T::payload>("payload"),
        required<&T::created_at>("createdAt"),
    };
};

// The step, attempt, snapshot, binding and command fields are all optional, as are the decision
// fields, so an undecided approval or one not tied to a step fits the same record.
template <>
struct RecordSpec<OrchestrationApproval> {
    using T = OrchestrationApproval;
    static constexpr std::string_view name = "OrchestrationApproval";
    static constexpr FieldSpec fields[] = {
        required<&T::id>("id"),
        required<&T::run_id>("runId"),
        optional<&T::step_id>("stepId"),
        optional<&T::attempt>("attempt"),
        optional<&T::snapshot_sha>("snapshotSha"),
        optional<&T::binding_key>("bindingKey"),
        optional<&T::request_hash>("requestHash"),
        optional<&T::command>("command"),
        optional<&T::cwd>("cwd"),
        optional<&T::timeout_ms>("timeoutMs"),
        required<&T::kind>("kind"),
        required<&T::prompt>("prompt"),
        required<&T::status>("status"),
        required<&T::requested_at>("requestedAt"),
        optional<&T::decided_at>("decidedAt"),
        optional<&T::decided_by>("decidedBy"),
        optional<&T::note>("note"),
    };
};

template <>
struct RecordSpec<OrchestrationArtifact> {
    using T = OrchestrationArtifact;
    static constexpr std::string_view name = "OrchestrationArtifact";
    static constexpr FieldSpec fields[] = {
        required<&T::id>("id"),
        required<&T::run_id>("runId"),
        optional<&T::step_id>("stepId"),
        optional<&T::attempt>("attempt"),
        required<&T::kind>("kind"),
        required<&T::name>("name"),
        required<&T::uri>("uri"),
        optional<&T::sha256>("sha256"),
        required<&T::metadata>("metadata"),
        required<&T::created_at>("createdAt"),
    };
};

// Nothing is optional here: an intent has to name its run, step and attempt as well as both
// branches and both commits.
template <>
struct RecordSpec<OrchestrationMergeIntent> {
    using T = OrchestrationMergeIntent;
    static constexpr std::string_view name = "OrchestrationMergeIntent";
    static constexpr FieldSpec fields[] = {
        required<&T::operation_key>("operationKey"),
        required<&T::run_id>("runId"),
        required<&T::step_id>("stepId"),
        required<&T::attempt>("attempt"),
        required<&T::source_branch>("sourceBranch"),
        required<&T::target_branch>("targetBranch"),
        required<&T::source_sha>("sourceSha"),
        required<&T::target_sha>("targetSha"),
        required<&T::created_at>("createdAt"),
    };
};

// Both members are built from types that have their own specialisation above, so a key added to
// the run or the step attempt also appears inside the detail.
template <>
struct RecordSpec<OrchestrationRunDetail> {
    using T = OrchestrationRunDetail;
    static constexpr std::string_view name = "OrchestrationRunDetail";
    static constexpr FieldSpec fields[] = {
        required<&T::run>("run"),
        required<&T::steps>("steps"),
    };
};

}  // namespace ravel::json

// These come after the specialisations because C++ requires an explicit specialisation to be
// declared before the first use that would instantiate it. Each line has a matching
// RAVEL_JSON_DECLARE in the header.
RAVEL_JSON_DEFINE_ENUM(ravel::orchestration::OrchestrationRunStatus)
RAVEL_JSON_DEFINE_ENUM(ravel::orchestration::OrchestrationStepStatus)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationDefinition)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationRun)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationStepAttempt)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationEvent)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationApproval)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationArtifact)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationMergeIntent)
RAVEL_JSON_DEFINE_RECORD(ravel::orchestration::OrchestrationRunDetail)

namespace ravel::orchestration {

namespace {

// References to the JSON name arrays, not copies, so there is one list of texts per enum to
// maintain.
constexpr auto& kRunStatusTexts = json::EnumSpec<OrchestrationRunStatus>::names;
constexpr auto& kStepStatusTexts = json::EnumSpec<OrchestrationStepStatus>::names;

// Allowed targets of each source step status, one bit per target's
// declaration number.
constexpr std::array<std::uint16_t, 10> kStepTransitions = {
    902,  // pending: ready, running, failed, skipped, cancelled
    900,  // ready: running, failed, skipped, cancelled
    728,  // running: verifying, waiting_approval, succeeded, failed, cancelled
    756,  // verifying: running, waiting_approval, merging, succeeded, failed, cancelled
    748,  // waiting_approval: running, verifying, merging, succeeded, failed, cancelled
    704,  // merging: succeeded, failed, cancelled
    0, 0, 0, 0,
};

// Indexed by the outcome number, in enum order. The outcome has no EnumSpec to borrow from, so it
// keeps its own table.
constexpr std::string_view kOutcomeTexts[] = {"succeeded", "failed", "cancelled"};

}  // namespace

// The index is not range-checked, so the status must be one of the declared enumerators.
std::string_view as_str(OrchestrationRunStatus status) { return kRunStatusTexts[static_cast<std::size_t>(status)]; }

std::string_view as_str(OrchestrationStepStatus status) {
    return kStepStatusTexts[static_cast<std::size_t>(status)];
}

std::optional<OrchestrationRunStatus> run_status_from_text(std::string_view text) {
    return json::enum_from_name<OrchestrationRunStatus>(text);
}

std::optional<OrchestrationStepStatus> step_status_from_text(std::string_view text) {
    return json::enum_from_name<OrchestrationStepStatus>(text);
}

// The statuses are compared by name because Recovering is declared after Cancelled: a test such as
// "number at least Succeeded" would wrongly count a recovering run as finished.
bool is_terminal(OrchestrationRunStatus status) {
    return status == OrchestrationRunStatus::Succeeded || status == OrchestrationRunStatus::Failed ||
           status == OrchestrationRunStatus::Cancelled;
}

// These four are the statuses whose rows in kStepTransitions are 0, and the two places must stay
// in agreement: a finished attempt can move to no other status.
bool is_terminal(OrchestrationStepStatus status) {
    return status == OrchestrationStepStatus::Succeeded || status == OrchestrationStepStatus::Failed ||
           status == OrchestrationStepStatus::Skipped || status == OrchestrationStepStatus::Cancelled;
}

bool can_transition_to(OrchestrationStepStatus from, OrchestrationStepStatus to) {
    // Needed before the table lookup, as no row has its own status bit set. Without it, repeating
    // succeeded on a succeeded step would be refused.
    if (from == to) return true;
    auto bits = kStepTransitions[static_cast<std::size_t>(from)];
    // Shifts the target's bit down to position 0. From running (728) to verifying (3), 728 >> 3 is
    // 91, which is odd, so the move is allowed; to merging (5), 728 >> 5 is 22, which is even, so
    // it is refused.
    return (bits >> static_cast<unsigned>(to)) & 1u;
}

std::string_view as_str(OrchestrationTerminalOutcome outcome) {
    return kOutcomeTexts[static_cast<std::size_t>(outcome)];
}

// Searches the table as_str reads, so the two are inverses. The match is exact: an empty text,
// "Failed" or "skipped" gives no outcome.
std::optional<OrchestrationTerminalOutcome> terminal_outcome_from_text(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kOutcomeTexts); ++i)
        if (kOutcomeTexts[i] == text) return static_cast<OrchestrationTerminalOutcome>(i);
    return std::nullopt;
}

void V2TerminalEvidenceSummary::record_failure(OrchestrationStepStatus status, std::string message,
                                               std::string event_type) {
    // The empty check comes first, so the stored failure is read only when there is one. With
    // cancelled, failed, failed reported in that order, the second call replaces the first and the
    // third is dropped; a cancellation after a failure is dropped too.
    bool replace = !failure || (failure->status == OrchestrationStepStatus::Cancelled &&
                                status == OrchestrationStepStatus::Failed);
    if (!replace) return;
    // Status, message and event type are replaced together, so the slot never mixes the details of
    // two failures.
    failure = V2TerminalFailure{status, std::move(message), std::move(event_type)};
}

}  // namespace ravel::orchestration
