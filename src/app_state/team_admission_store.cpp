/*
 * Answers the Team write checks from the application's database by forwarding each call to a
 * storage function and reshaping the rows that come back. Storage counts generations as unsigned
 * 64-bit values while the checks use signed ones, so results pass through a clamping conversion
 * and the generations handed to the lease writes through one that refuses negatives. A storage
 * error goes back to the caller as an error, and a missing row comes back as an empty optional, so
 * the checks can tell "not there" from "could not be read". The class keeps no state beyond the
 * database reference.
 */
#include "app_state/team_admission_store.h"

#include <limits>

#include "storage/database.h"
#include "storage/team_control.h"
#include "storage/team_events.h"
#include "storage/team_rows.h"
#include "storage/team_tasks.h"

namespace ravel {

namespace {

// Stored generations never exceed an SQLite INTEGER; a larger value reads as
// the largest one rather than wrapping to a negative number.
std::int64_t signed_generation(std::uint64_t value) {
    // The limit is 2^63 - 1. A stored 9223372036854775808 is one above it and comes back as
    // 9223372036854775807; a plain cast would give a negative generation.
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

// A generation the checks pass on; no stored generation is negative.
Result<std::uint64_t> unsigned_generation(std::int64_t value, char const* operation) {
    // Must run before the cast: -1 would otherwise turn into 18446744073709551615 and be used as a
    // real generation. The operation text leads the error so the caller sees which step refused
    // the value.
    if (value < 0)
        return std::unexpected(
            AppError::database(std::string(operation) + ": out of range integral type conversion attempted"));
    return static_cast<std::uint64_t>(value);
}

}  // namespace

Result<std::optional<SessionTeamInfo>> DatabaseTeamAdmissionStore::session_team_info(std::string const& session_id) {
    // The qualification is needed: inside this member the bare name finds the member itself, not
    // the free function.
    return ravel::session_team_info(db_, session_id);
}

Result<std::optional<TeamRunRow>> DatabaseTeamAdmissionStore::get_team_run(std::string const& run_id) {
    auto run = TRY(storage::get_team_run(db_, run_id));
    // A missing run is a successful empty answer; only a failed query leaves through TRY above.
    if (!run) return std::optional<TeamRunRow>();
    return std::optional<TeamRunRow>(TeamRunRow{run->id, run->workspace_path, run->mode});
}

Result<std::vector<TeamClaimRow>> DatabaseTeamAdmissionStore::list_team_claims(std::string const& run_id,
                                                                               bool active_only) {
    std::vector<TeamClaimRow> out;
    // The rows are taken by non-const reference so their strings can be moved out. Storage's order
    // is kept, and a query error returns before anything is added, so a partial list is never
    // handed out.
    for (auto& claim : TRY(storage::list_team_claims(db_, run_id, active_only)))
        out.push_back(TeamClaimRow{std::move(claim.task_id), std::move(claim.session_id), std::move(claim.path_glob),
                                   signed_generation(claim.generation)});
    return out;
}

Result<std::vector<TeamTaskRow>> DatabaseTeamAdmissionStore::list_team_tasks(std::string const& run_id) {
    std::vector<TeamTaskRow> out;
    for (auto& task : TRY(storage::list_team_tasks(db_, run_id)))
        out.push_back(TeamTaskRow{std::move(task.id), std::move(task.status), std::move(task.assigned_session_id),
                                  signed_generation(task.assignment_generation)});
    return out;
}

Result<std::optional<TeamRunControlRow>> DatabaseTeamAdmissionStore::get_team_run_control(std::string const& run_id) {
    auto row = TRY(storage::get_team_run_control(db_, run_id));
    if (!row) return std::optional<TeamRunControlRow>();
    // base_head stays optional, so a run recorded without a head remains distinct from one with an
    // empty string.
    return std::optional<TeamRunControlRow>(TeamRunControlRow{row->run_id, row->admission_state,
                                                              signed_generation(row->base_generation), row->base_head,
                                                              row->base_dirty_paths_json, row->base_state});
}

Result<std::optional<TeamWriteLeaseRow>> DatabaseTeamAdmissionStore::get_team_write_lease(
    std::string const& run_id, std::string const& session_id, std::int64_t assignment_generation) {
    // A negative generation can have no lease, so this read answers "none" without a query, while
    // the two lease writes below report an error for the same value.
    if (assignment_generation < 0) return std::optional<TeamWriteLeaseRow>();
    auto lease =
        TRY(storage::get_team_write_lease(db_, run_id, session_id, static_cast<std::uint64_t>(assignment_generation)));
    if (!lease) return std::optional<TeamWriteLeaseRow>();
    return std::optional<TeamWriteLeaseRow>(
        TeamWriteLeaseRow{signed_generation(lease->base_generation), lease->state, lease->reason});
}

Result<bool> DatabaseTeamAdmissionStore::validate_team_write_lease(std::string const& run_id,
                                                                   std::string const& session_id,
                                                                   std::int64_t assignment_generation,
                                                                   std::int64_t base_generation, std::int64_t now_ms) {
    // Both conversions come before the storage call, so a negative value ends in an error with
    // nothing written. A false result is different: the call worked but left no matching validated
    // lease.
    auto const assignment = TRY(unsigned_generation(assignment_generation, "Validate Team write lease failed"));
    auto const base = TRY(unsigned_generation(base_generation, "Validate Team write lease failed"));
    return storage::validate_team_write_lease(db_, run_id, session_id, assignment, base, now_ms);
}

Result<void> DatabaseTeamAdmissionStore::invalidate_team_write_lease(std::string const& run_id,
                                                                     std::string const& session_id,
                                                                     std::int64_t assignment_generation,
                                                                     std::int64_t base_generation,
                                                                     std::string const& reason, std::int64_t now_ms) {
    // The base is converted first and under its own label, so if both values are negative the
    // error names the base step. Neither record is touched unless both conversions succeed.
    auto const base = TRY(unsigned_generation(base_generation, "Invalidate Team base failed"));
    auto const assignment = TRY(unsigned_generation(assignment_generation, "Record invalid Team lease failed"));
    return storage::invalidate_team_write_lease(db_, run_id, session_id, assignment, base, reason, now_ms);
}

Result<void> DatabaseTeamAdmissionStore::insert_team_event(std::string const& id, std::string const& run_id,
                                                           std::int64_t ts_ms, std::string const& kind,
                                                           std::string const& actor_session_id,
                                                           std::string const& payload_json) {
    return storage::insert_team_event(db_, id, run_id, ts_ms, kind, actor_session_id, payload_json);
}

}  // namespace ravel
