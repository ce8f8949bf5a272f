/*
 * Converts Team rows to JSON objects by copying fields one at a time under camelCase names,
 * without computing or checking anything. Optional values that may be absent go through one
 * helper, so their keys are present in each object even when there is no value.
 */
#include "storage/team_json.h"

#include <optional>

#include "json/json.h"
#include "storage/team_metrics.h"
#include "storage/team_rows.h"
#include "storage/team_turns.h"

namespace ravel::storage {

namespace {

// Spares each caller the choice between a value and null, for whatever type the optional holds.
template <class T>
Json or_null(std::optional<T> const& value) {
    // Tests presence, not the value itself: an optional holding 0 becomes 0, and only an empty one
    // becomes null.
    return value ? Json(*value) : Json(nullptr);
}

}  // namespace

// The configuration is handed over as the row holds it and is not parsed here. A null completedAt
// means the row has no completion time.
Json team_run_json(TeamRunRow const& row) {
    Json out = Json::object();
    out["id"] = row.id;
    out["leadSessionId"] = row.lead_session_id;
    out["projectPath"] = row.project_path;
    out["workspacePath"] = row.workspace_path;
    out["multiplier"] = row.multiplier;
    out["status"] = row.status;
    out["mode"] = row.mode;
    out["configJson"] = row.config_json;
    out["createdAt"] = row.created_at;
    out["completedAt"] = or_null(row.completed_at);
    return out;
}

// The token counts and the duration keep unknown apart from zero: a turn without reported usage
// shows null, while one that used no tokens shows 0. A reader that sums them has to handle null.
Json team_turn_json(TeamTurnRow const& row) {
    Json out = Json::object();
    out["id"] = row.id;
    out["runId"] = row.run_id;
    out["sessionId"] = row.session_id;
    out["providerTurnId"] = row.provider_turn_id;
    out["memberRole"] = row.member_role;
    out["taskId"] = row.task_id;
    out["assignmentGeneration"] = row.assignment_generation;
    out["turnKind"] = row.turn_kind;
    out["model"] = row.model;
    out["effort"] = row.effort;
    out["mode"] = row.mode;
    out["rework"] = row.rework;
    out["status"] = row.status;
    out["inputTokens"] = or_null(row.input_tokens);
    out["outputTokens"] = or_null(row.output_tokens);
    out["reasoningTokens"] = or_null(row.reasoning_tokens);
    out["cachedInputTokens"] = or_null(row.cached_input_tokens);
    out["providerReportedTokens"] = or_null(row.provider_reported_tokens);
    out["durationMs"] = or_null(row.duration_ms);
    out["cancellationEpoch"] = row.cancellation_epoch;
    out["startedAt"] = row.started_at;
    out["completedAt"] = or_null(row.completed_at);
    return out;
}

// The two percentages can be null while the counts and times beside them are plain numbers. They
// are taken from the row as they are, not derived here from reworkTokens or lockWaitMs, so a
// change to their formula belongs where the row is filled.
Json team_p1_metrics_json(TeamP1MetricsRow const& row) {
    Json out = Json::object();
    out["runId"] = row.run_id;
    out["totalTurns"] = row.total_turns;
    out["attributedTurns"] = row.attributed_turns;
    out["unknownIdentityTurns"] = row.unknown_identity_turns;
    out["unknownUsageTurns"] = row.unknown_usage_turns;
    out["knownTokens"] = row.known_tokens;
    out["providerReportedTokens"] = row.provider_reported_tokens;
    out["reworkTokens"] = row.rework_tokens;
    out["reworkPercent"] = or_null(row.rework_percent);
    out["lockWaitMs"] = row.lock_wait_ms;
    out["wallClockMs"] = row.wall_clock_ms;
    out["lockWaitPercent"] = or_null(row.lock_wait_percent);
    out["lockAcquisitions"] = row.lock_acquisitions;
    out["lockTimeouts"] = row.lock_timeouts;
    out["verificationRuns"] = row.verification_runs;
    out["verificationCacheHits"] = row.verification_cache_hits;
    out["duplicateVerificationsPrevented"] = row.duplicate_verifications_prevented;
    return out;
}

// Credits and quota spent are null when the row has no figure, which is different from a spend of
// 0. The unknownUsageTurns count goes out beside knownTokens, so a reader can tell that the token
// total may be incomplete.
Json team_p2_metrics_json(TeamP2MetricsRow const& row) {
    Json out = Json::object();
    out["runId"] = row.run_id;
    out["acceptedCriteria"] = row.accepted_criteria;
    out["totalCriteria"] = row.total_criteria;
    out["elapsedMs"] = row.elapsed_ms;
    out["modelTurns"] = row.model_turns;
    out["knownTokens"] = row.known_tokens;
    out["unknownUsageTurns"] = row.unknown_usage_turns;
    out["creditsSpent"] = or_null(row.credits_spent);
    out["quotaPercentSpent"] = or_null(row.quota_percent_spent);
    return out;
}

}  // namespace ravel::storage
