// Team runs and their members: the run rows and settings, the member rows and
// the Team binding of session rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/database.h"

namespace ravel::storage {

/// One `team_runs` row.
struct TeamRunRow {
    std::string id;
    std::string lead_session_id;
    std::string project_path;
    std::string workspace_path;
    std::int64_t multiplier = 0;  ///< the lead and its workers together
    std::string status;           ///< "running", "quota_paused", "draining", "interrupted", "completed"
    std::string mode;             ///< "advisory" or "strict"
    std::string config_json;
    std::int64_t created_at = 0;
    std::optional<std::int64_t> completed_at;

    bool operator==(TeamRunRow const&) const = default;
};

/// One `team_members` row.
struct TeamMemberRow {
    std::string id;
    std::string run_id;
    std::string session_id;
    std::int64_t slot = 0;
    std::string role;    ///< "lead" or "worker"
    std::string status;  ///< "spawning", "idle", "working", "draining", "crashed", "closed"
    std::int64_t created_at = 0;
    std::optional<std::int64_t> closed_at;

    bool operator==(TeamMemberRow const&) const = default;
};

// ---- runs -------------------------------------------------------------------

/// The run, none without a row; "Get team_run failed: {}".
Result<std::optional<TeamRunRow>> get_team_run(Database& db, std::string_view run_id);
/// get_team_run on a connection the caller holds (inside its transaction);
/// SQLite's error as is.
sqlite::Result<std::optional<TeamRunRow>> query_team_run(sqlite::Connection& conn, std::string_view run_id);
/// The lead's newest unfinished run ("running", "quota_paused", "draining",
/// "interrupted"); "Get active team_run for lead failed: {}".
Result<std::optional<TeamRunRow>> get_active_team_run_for_lead(Database& db, std::string_view lead_session_id);
/// Every unfinished run, newest first.
Result<std::vector<TeamRunRow>> list_unfinished_team_runs(Database& db);
/// The run (its completed_at is not written) and its open control row, in
/// one transaction.
Result<void> insert_team_run(Database& db, TeamRunRow const& run);
/// "Update team_run mode failed: {}".
Result<void> update_team_run_mode(Database& db, std::string_view run_id, std::string_view mode);
/// Sets the multiplier and, when given, the configuration.
Result<void> update_team_run_scale(Database& db, std::string_view run_id, std::int64_t multiplier,
                                   std::optional<std::string_view> config_json);
/// "Update team_run config failed: {}".
Result<void> update_team_run_config(Database& db, std::string_view run_id, std::string_view config_json);
/// Sets the status and, when given, the completion time (never clears it);
/// "Update team_run failed: {}".
Result<void> update_team_run_status(Database& db, std::string_view run_id, std::string_view status,
                                    std::optional<std::int64_t> completed_at);

// ---- members and session bindings -------------------------------------------

/// INSERT OR REPLACE of one member row (closed_at NULL); "Insert team_member failed: {}".
Result<void> insert_team_member(Database& db, TeamMemberRow const& member);
/// The run's members ordered by slot; "Prepare list team_members failed: {}",
/// "Query list team_members failed: {}" or "Row iterate failed: {}".
Result<std::vector<TeamMemberRow>> list_team_members(Database& db, std::string_view run_id);
/// Sets every member row of the session in the run to status; "closed" and
/// "crashed" take closed_at when given (else keep theirs), any other status
/// clears it. "Update team_member by session failed: {}".
Result<void> update_team_member_status_by_session(Database& db, std::string_view run_id, std::string_view session_id,
                                                  std::string_view status, std::optional<std::int64_t> closed_at);
/// Sets the session row's team_run_id and team_role (absent: NULL);
/// "Set session team failed: {}".
Result<void> set_session_team(Database& db, std::string_view session_id, std::optional<std::string_view> run_id,
                              std::optional<std::string_view> role);
/// The ids of every session bound as a Team worker, sorted.
Result<std::vector<std::string>> team_worker_session_ids(Database& db);

}  // namespace ravel::storage
