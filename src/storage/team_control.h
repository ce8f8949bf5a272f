// A Team run's control row: the admission fence with its cancellation epoch,
// the shared base, and the workers' first-write leases against that base.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/database.h"

namespace ravel::storage {

/// One `team_run_control` row.
struct TeamRunControlRow {
    std::string run_id;
    std::string admission_state;  ///< "open", "closing" or "closed"
    std::uint64_t cancellation_epoch = 0;
    std::string active_turns_json;  ///< turn ids active when admission last closed
    std::uint64_t base_generation = 0;
    std::optional<std::string> base_head;
    std::string base_dirty_paths_json;
    std::string base_state;  ///< "unset", "valid" or "invalid"
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;

    bool operator==(TeamRunControlRow const&) const = default;
};

/// One `team_write_leases` row.
struct TeamWriteLeaseRow {
    std::string run_id;
    std::string session_id;
    std::uint64_t assignment_generation = 0;
    std::uint64_t base_generation = 0;
    std::string state;  ///< "validated" or "invalid"
    std::optional<std::string> reason;
    std::optional<std::int64_t> validated_at;
    std::optional<std::int64_t> invalidated_at;

    bool operator==(TeamWriteLeaseRow const&) const = default;
};

// ---- admission --------------------------------------------------------------

/// The run's control row, none without one; "Read Team run control failed: {}".
Result<std::optional<TeamRunControlRow>> get_team_run_control(Database& db, std::string_view run_id);
/// Creates the missing control row of an existing run; "Team run {} does not
/// exist" when there is no such run.
Result<void> ensure_team_run_control(Database& db, std::string_view run_id, std::int64_t now);
/// Closes an open fence (state "closing", epoch + 1, the active turns) and,
/// with pause, marks the run "quota_paused"; a fence that is not open stays
/// as it is. Returns the row after the call.
Result<TeamRunControlRow> close_team_admission_inner(Database& db, std::string_view run_id,
                                                     std::string_view active_turns_json, std::int64_t now, bool pause);
/// "closing" becomes "closed"; any other fence is left alone.
Result<void> finish_team_admission_close(Database& db, std::string_view run_id, std::int64_t now);
/// Reopens the closing fence of a quota-paused run and sets it "running".
Result<void> reopen_team_admission(Database& db, std::string_view run_id, std::int64_t now);

// ---- shared base and write leases --------------------------------------------

/// Advances the base to the next generation (head and dirty paths as given,
/// state "valid") while admission is open; returns the new generation.
Result<std::uint64_t> advance_team_base(Database& db, std::string_view run_id, std::string_view base_head,
                                        std::string_view base_dirty_paths_json, std::int64_t now);
/// The lease of one worker assignment; "Read Team write lease failed: {}".
Result<std::optional<TeamWriteLeaseRow>> get_team_write_lease(Database& db, std::string_view run_id,
                                                              std::string_view session_id,
                                                              std::uint64_t assignment_generation);
/// Records a validated lease while admission is open and the base is valid
/// at base_generation; true when the assignment's lease is validated at
/// base_generation afterwards.
Result<bool> validate_team_write_lease(Database& db, std::string_view run_id, std::string_view session_id,
                                       std::uint64_t assignment_generation, std::uint64_t base_generation,
                                       std::int64_t now);
/// Marks the base invalid if the run is still at base_generation and records
/// the assignment's lease as invalid with reason.
Result<void> invalidate_team_write_lease(Database& db, std::string_view run_id, std::string_view session_id,
                                         std::uint64_t assignment_generation, std::uint64_t base_generation,
                                         std::string_view reason, std::int64_t now);

}  // namespace ravel::storage
