// The two-phase start of a Team run: the reservation for its lead, the
// registration of its provisional workers, and the abort path that claims
// the start, deletes the stopped workers and completes the reservation. The
// "run_registered" and "run_abort_claimed" markers make registration and
// abort exclude each other.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "storage/database.h"
#include "storage/team_rows.h"

namespace ravel::storage {

/// A new run reserved for its lead, with the ids the caller made.
struct TeamReservation {
    std::string run_id;
    std::string member_id;  ///< the lead's member row
    std::string event_id;   ///< the "run_started" marker
    std::string lead_session_id;
    std::string project_path;
    std::string workspace_path;
    std::int64_t multiplier = 0;
    std::string mode;
    std::string config_json;
    std::int64_t now = 0;
};

/// One provisional worker of a registration.
struct TeamWorkerEntry {
    std::string member_id;
    std::string session_id;
    std::int64_t slot = 0;
};

/// The registration of a reserved start: its identity as reserved and its
/// workers.
struct TeamRegistration {
    std::string run_id;
    std::string lead_session_id;
    std::string project_path;
    std::string workspace_path;
    std::int64_t multiplier = 0;
    std::string mode;
    std::vector<TeamWorkerEntry> workers;
    std::string event_id;  ///< the "run_registered" marker
    std::int64_t now = 0;
};

/// Reserves the run for its lead: run, control row, lead member, lead
/// binding and "run_started", or nothing. Refused while the lead owns a
/// running, quota-paused or draining run.
Result<void> reserve_team_run_with_lead(Database& db, TeamReservation const& reservation);
/// Registers the reserved start's workers (member rows "spawning") and
/// records "run_registered" once; returns the run as read at the start.
Result<TeamRunRow> register_reserved_team_start(Database& db, TeamRegistration const& registration);
/// Records "run_abort_claimed" for a running, unregistered start (once).
Result<void> claim_team_start_abort(Database& db, std::string_view run_id, std::string_view event_id, std::int64_t now);
/// Deletes the ended provisional workers of a claimed abort (sessions and
/// worker member rows); worker_session_ids must be the whole durable set.
Result<void> delete_closed_team_start_workers(Database& db, std::string_view run_id,
                                              std::vector<std::string> const& worker_session_ids);
/// Ends a claimed abort without workers: unbinds the lead, completes the run
/// and records "run_start_aborted".
Result<void> complete_aborted_team_start(Database& db, std::string_view run_id, std::string_view lead_session_id,
                                         std::string_view event_id, std::int64_t now);
/// (session id, status) of every session bound to the run as a worker, by id.
Result<std::vector<std::pair<std::string, std::string>>> team_start_worker_sessions(Database& db,
                                                                                    std::string_view run_id);

}  // namespace ravel::storage
