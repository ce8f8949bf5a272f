// Review gate executions: one reservation per review of one exact change
// (run, writer attempt, gate, source, target and branch), its dispatch
// intent, its single terminal write and the reads recovery relies on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/json.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// An open review reservation.
struct OrchestrationReservedReviewExecution {
    std::string execution_id;
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string session_id;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> dispatched_at;
};

/// Reserved now (the new execution id), or the review's stored result.
struct OrchestrationReviewAuthorization {
    std::optional<std::string> reserved_execution_id;
    std::optional<Json> completed_result;
};

/// The exact change a review gate reviews.
struct ReviewKey {
    std::string_view run_id;
    std::string_view step_id;
    std::int64_t attempt = 0;
    std::string_view gate_id;
    std::string_view source_sha;
    std::string_view target_sha;
    std::string_view target_branch;
};

Result<OrchestrationReviewAuthorization> authorize_orchestration_review_execution(
    Database& db, ReviewKey const& key, std::string_view session_id,
    OrchestrationClock const& clock = system_orchestration_clock(),
    std::optional<std::string_view> snapshot_path = std::nullopt);
/// What a review's reservation recorded of its snapshot before it was made.
struct RecordedReviewSnapshot {
    std::string source_sha;                    ///< the commit the snapshot checks out
    std::optional<std::string> snapshot_path;  ///< none for a row written before the path was recorded
};
/// The record of the review of the session; none for an unknown session.
Result<std::optional<RecordedReviewSnapshot>> recorded_review_snapshot(Database& db, std::string_view session_id);
Result<std::optional<OrchestrationReservedReviewExecution>> reserved_orchestration_review_execution(Database& db,
                                                                                                  ReviewKey const& key);
Result<std::optional<OrchestrationReservedReviewExecution>> reserved_orchestration_review_execution_for_session(
    Database& db, std::string_view session_id);
/// Sets the dispatch intent once; the run's duration deadline.
Result<std::optional<std::int64_t>> mark_orchestration_review_execution_dispatched(
    Database& db, std::string_view execution_id, std::string_view session_id,
    OrchestrationClock const& clock = system_orchestration_clock());
Result<void> clear_orchestration_review_execution_dispatch_intent(Database& db, std::string_view execution_id,
                                                                  std::string_view session_id);
Result<void> complete_orchestration_review_execution(Database& db, std::string_view execution_id, Json const& result,
                                                     OrchestrationClock const& clock = system_orchestration_clock());
Result<void> fail_orchestration_review_execution_inner(Database& db, std::string_view execution_id,
                                                       std::string_view error_message,
                                                       std::optional<std::string> const& result_json,
                                                       OrchestrationClock const& clock = system_orchestration_clock());
/// True once the session's execution is terminal, false while reserved.
Result<bool> prove_terminal_orchestration_review_execution_exact(Database& db, std::string_view execution_id,
                                                                 std::string_view session_id);
Result<std::vector<OrchestrationReservedReviewExecution>> list_reserved_orchestration_review_executions(Database& db);

/// How a private review session's execution ended after a cancellation.
struct OrchestrationPrivateReviewTerminalSettlement {
    std::string execution_id;
    std::string status;
    std::optional<std::int64_t> dispatched_at;
    bool failed_reserved_execution = false;
};

/// Brings a cancelled private review's execution and marker to a matching
/// terminal state; none when no execution names the session.
Result<std::optional<OrchestrationPrivateReviewTerminalSettlement>> reconcile_private_review_cancellation_exact(
    Database& db, std::string_view session_id, std::string_view run_id, std::string_view step_id,
    std::int64_t attempt, std::string_view error_message,
    OrchestrationClock const& clock = system_orchestration_clock());
/// Fails a reserved execution (created at or before the cutoff, when given)
/// and settles its private marker together; false with nothing written
/// when the execution is no longer such a reservation.
Result<bool> fail_reserved_review_and_settle_private_marker_exact(
    Database& db, std::string_view execution_id, std::string_view session_id, std::optional<std::int64_t> cutoff,
    std::string_view error_message, OrchestrationClock const& clock = system_orchestration_clock());
/// Settles the private marker of a review that completed with a result.
Result<bool> settle_completed_private_review_managed_session(Database& db, std::string_view session_id,
                                                             std::string_view run_id, std::string_view step_id,
                                                             std::int64_t attempt,
                                                             OrchestrationClock const& clock = system_orchestration_clock());

}  // namespace ravel::orchestration
