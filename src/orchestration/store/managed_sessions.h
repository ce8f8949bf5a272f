// The durable markers that tie orchestration-managed agent sessions to one
// step attempt and purpose: the reservation (an exact repeat is a replay),
// the owner's active session and a run's unsettled sessions for recovery.
// Whether a session id is orchestration-owned, and its marker, are answered
// by storage/orchestration_ownership.h and storage/orchestration_managed_marker.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "orchestration/store/frame.h"

namespace ravel {
class Database;
}

namespace ravel::orchestration {

/// An unsettled marker with what the generic sessions table knows of its
/// session (all absent when it has no row).
struct OrchestrationManagedSessionRecovery {
    std::string session_id;
    std::string run_id;
    std::string step_id;
    std::int64_t attempt = 0;
    std::string purpose;
    std::optional<std::string> session_status;
    std::optional<std::string> cli_session_id;
    std::optional<std::string> model;
    std::optional<bool> was_open;
    std::optional<std::string> agent_id;
};

/// Writes the marker of a new managed session of a running, latest, active
/// attempt; true when written now, false for an exact active replay.
Result<bool> reserve_orchestration_managed_session(Database& db, std::string_view session_id, std::string_view run_id,
                                                   std::string_view step_id, std::int64_t attempt,
                                                   std::string_view purpose,
                                                   OrchestrationClock const& clock = system_orchestration_clock());
/// The session of the owner's active marker for the purpose.
Result<std::optional<std::string>> active_orchestration_managed_session_for_owner(Database& db,
                                                                                  std::string_view run_id,
                                                                                  std::string_view step_id,
                                                                                  std::int64_t attempt,
                                                                                  std::string_view purpose);
/// The run's unsettled markers, oldest first, then by session id.
Result<std::vector<OrchestrationManagedSessionRecovery>> list_active_orchestration_managed_sessions_for_run(
    Database& db, std::string_view run_id);

/// Settles the session's active marker; true when settled now.
Result<bool> settle_orchestration_managed_session(Database& db, std::string_view session_id,
                                                  OrchestrationClock const& clock = system_orchestration_clock());
/// Settles the active marker of exactly that owner and purpose.
Result<bool> settle_orchestration_managed_session_exact(Database& db, std::string_view session_id,
                                                        std::string_view run_id, std::string_view step_id,
                                                        std::int64_t attempt, std::string_view purpose,
                                                        OrchestrationClock const& clock = system_orchestration_clock());
/// Closes the session row and settles its exact marker together; false on a
/// replay of a close that already took effect.
Result<bool> close_and_settle_orchestration_managed_session_exact(
    Database& db, std::string_view session_id, std::string_view run_id, std::string_view step_id, std::int64_t attempt,
    std::string_view purpose, std::optional<std::string> const& cli_session_id, std::optional<std::string> const& model,
    std::string_view closed_at, OrchestrationClock const& clock = system_orchestration_clock());
/// Deletes the exact active marker while nothing names its session yet.
Result<bool> release_unmaterialized_orchestration_managed_session_exact(Database& db, std::string_view session_id,
                                                                        std::string_view run_id,
                                                                        std::string_view step_id, std::int64_t attempt,
                                                                        std::string_view purpose);

}  // namespace ravel::orchestration
