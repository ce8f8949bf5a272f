/*
 * Reads and writes the rows of runs, their members and the team columns of sessions. Each public
 * function taking a Database locks it for the length of the call and attaches its own message to a
 * failure. Run queries share one column list and one row reader, while query_team_run works on a
 * connection the caller already has. Creating a run touches two tables and is the one operation
 * here wrapped in a transaction.
 */
#include "storage/team_rows.h"

#include <algorithm>

#include "storage/row_reader.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

namespace {

// Ends without a WHERE, so each user appends a clause that starts with a space. Its column order
// is the one read_run indexes from 0 to 9.
constexpr std::string_view kRunSelect =
    "SELECT id, lead_session_id, project_path, workspace_path, multiplier, status, mode, config_json, created_at, "
    "completed_at FROM team_runs";

// Columns are read into locals first, so an error returns before a row is built. The braces fill
// TeamRunRow by position, which means the argument order must follow its declaration; several
// neighbours are strings, and swapping two would still compile.
sqlite::Result<TeamRunRow> read_run(sqlite::Statement const& s) {
    auto id = TRY(read_text(s, 0));
    auto lead_session_id = TRY(read_text(s, 1));
    auto project_path = TRY(read_text(s, 2));
    auto workspace_path = TRY(read_text(s, 3));
    auto const multiplier = TRY(read_i64(s, 4));
    auto status = TRY(read_text(s, 5));
    auto mode = TRY(read_text(s, 6));
    auto config_json = TRY(read_text(s, 7));
    auto const created_at = TRY(read_i64(s, 8));
    auto const completed_at = TRY(read_optional_i64(s, 9));
    return TeamRunRow{std::move(id), std::move(lead_session_id), std::move(project_path), std::move(workspace_path),
                      multiplier, std::move(status), std::move(mode), std::move(config_json), created_at, completed_at};
}

// Indexes 0 to 7 follow the SELECT in list_team_members. As in read_run, the fields are passed by
// position.
sqlite::Result<TeamMemberRow> read_member(sqlite::Statement const& s) {
    auto id = TRY(read_text(s, 0));
    auto run_id = TRY(read_text(s, 1));
    auto session_id = TRY(read_text(s, 2));
    auto const slot = TRY(read_i64(s, 3));
    auto role = TRY(read_text(s, 4));
    auto status = TRY(read_text(s, 5));
    auto const created_at = TRY(read_i64(s, 6));
    auto const closed_at = TRY(read_optional_i64(s, 7));
    return TeamMemberRow{std::move(id), std::move(run_id), std::move(session_id), slot, std::move(role),
                         std::move(status), created_at, closed_at};
}

}  // namespace

// Takes no lock and adds no message, so code already holding a guard can use it within its own
// sequence of statements. get_team_run is the locking form.
sqlite::Result<std::optional<TeamRunRow>> query_team_run(sqlite::Connection& conn, std::string_view run_id) {
    return query_optional<TeamRunRow>(conn, std::string(kRunSelect) + " WHERE id = ?1", read_run, run_id);
}

// An unknown id is a success with an empty optional; an error means the lock or the query failed.
Result<std::optional<TeamRunRow>> get_team_run(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return worded(query_team_run(guard.conn(), run_id), "Get team_run failed");
}

// If a lead has several unfinished runs, the one with the latest created_at wins. An interrupted
// run still counts as active here.
Result<std::optional<TeamRunRow>> get_active_team_run_for_lead(Database& db, std::string_view lead_session_id) {
    auto guard = TRY(db.lock());
    return worded(query_optional<TeamRunRow>(guard.conn(),
                                             std::string(kRunSelect) +
                                                 " WHERE lead_session_id = ?1 AND status IN ('running', "
                                                 "'quota_paused', 'draining', 'interrupted') ORDER BY created_at "
                                                 "DESC LIMIT 1",
                                             read_run, lead_session_id),
                  "Get active team_run for lead failed");
}

// Uses the same four statuses as get_active_team_run_for_lead. The list is written out in both
// queries, so a new unfinished status has to be added to each.
Result<std::vector<TeamRunRow>> list_unfinished_team_runs(Database& db) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamRunRow>(guard.conn(),
                                      std::string(kRunSelect) +
                                          " WHERE status IN ('running', 'quota_paused', 'draining', 'interrupted') "
                                          "ORDER BY created_at DESC",
                                      read_run, "Prepare unfinished team_runs failed",
                                      "Query unfinished team_runs failed", "Row iterate failed");
}

// A run and its control row are written in one transaction. Either insert failing returns before
// the commit is reached.
Result<void> insert_team_run(Database& db, TeamRunRow const& run) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team run insert failed"));
    // The completed_at of the passed row is not written; update_team_run_status is what sets it.
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, "
                                   "multiplier, status, mode, config_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                                   "?6, ?7, ?8, ?9)",
                                   run.id, run.lead_session_id, run.project_path, run.workspace_path, run.multiplier,
                                   run.status, run.mode, run.config_json, run.created_at),
                    "Insert team_run failed"));
    // OR IGNORE keeps a control row that already exists for this id. ?2 is used twice, so a new
    // one starts with updated_at equal to created_at.
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT OR IGNORE INTO team_run_control (run_id, created_at, updated_at) VALUES "
                                   "(?1, ?2, ?2)",
                                   run.id, run.created_at),
                    "Insert Team run control failed"));
    return team_sql::commit(tx, "Commit Team run insert failed");
}

// Changes the mode alone. An id that matches no run is no SQLite error: the UPDATE simply touches
// no rows.
Result<void> update_team_run_mode(Database& db, std::string_view run_id, std::string_view mode) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(), "UPDATE team_runs SET mode = ?2 WHERE id = ?1", run_id, mode),
                       "Update team_run mode failed");
}

// Sets multiplier and config in one statement, so a reader never sees the new scale with the old
// config. Without a config_json the stored one stays.
Result<void> update_team_run_scale(Database& db, std::string_view run_id, std::int64_t multiplier,
                                   std::optional<std::string_view> config_json) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_runs SET multiplier = ?2, config_json = COALESCE(?3, config_json) "
                                      "WHERE id = ?1",
                                      run_id, multiplier, config_json),
                       "Update Team run scale failed");
}

Result<void> update_team_run_config(Database& db, std::string_view run_id, std::string_view config_json) {
    auto guard = TRY(db.lock());
    return worded_done(
        exec_statement(guard.conn(), "UPDATE team_runs SET config_json = ?2 WHERE id = ?1", run_id, config_json),
        "Update team_run config failed");
}

// Leaving out completed_at keeps the stored time instead of clearing it, so a status change alone
// does not disturb an earlier completion. That time ends the span used by the run's metrics.
Result<void> update_team_run_status(Database& db, std::string_view run_id, std::string_view status,
                                    std::optional<std::int64_t> completed_at) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_runs SET status = ?2, completed_at = COALESCE(?3, completed_at) "
                                      "WHERE id = ?1",
                                      run_id, status, completed_at),
                       "Update team_run failed");
}

// OR REPLACE deletes a row that conflicts on a unique key and inserts a new one. closed_at is not
// in the column list, so a member added again loses its former closing time and starts with the
// column's default.
Result<void> insert_team_member(Database& db, TeamMemberRow const& member) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "INSERT OR REPLACE INTO team_members (id, run_id, session_id, slot, role, "
                                      "status, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                      member.id, member.run_id, member.session_id, member.slot, member.role,
                                      member.status, member.created_at),
                       "Insert team_member failed");
}

Result<std::vector<TeamMemberRow>> list_team_members(Database& db, std::string_view run_id) {
    auto guard = TRY(db.lock());
    return team_sql::list<TeamMemberRow>(guard.conn(),
                                         "SELECT id, run_id, session_id, slot, role, status, created_at, closed_at "
                                         "FROM team_members WHERE run_id = ?1 ORDER BY slot ASC",
                                         read_member, "Prepare list team_members failed",
                                         "Query list team_members failed", "Row iterate failed", run_id);
}

// Keeps closed_at in step with the status. For 'closed' or 'crashed' a given time is stored, and a
// missing one keeps what is there; any other status clears it. A member closed at 700 and then set
// to another status has NULL again, even if a time was passed.
Result<void> update_team_member_status_by_session(Database& db, std::string_view run_id, std::string_view session_id,
                                                  std::string_view status, std::optional<std::int64_t> closed_at) {
    auto guard = TRY(db.lock());
    return worded_done(exec_statement(guard.conn(),
                                      "UPDATE team_members SET status = ?3, closed_at = CASE WHEN ?3 IN ('closed', "
                                      "'crashed') THEN COALESCE(?4, closed_at) ELSE NULL END WHERE run_id = ?1 AND "
                                      "session_id = ?2",
                                      run_id, session_id, status, closed_at),
                       "Update team_member by session failed");
}

// Writes both columns as given, with no COALESCE, so an absent argument clears its column. Passing
// neither detaches the session from its team.
Result<void> set_session_team(Database& db, std::string_view session_id, std::optional<std::string_view> run_id,
                              std::optional<std::string_view> role) {
    auto guard = TRY(db.lock());
    return worded_done(
        exec_statement(guard.conn(), "UPDATE sessions SET team_run_id = ?2, team_role = ?3 WHERE id = ?1", session_id,
                       run_id, role),
        "Set session team failed");
}

// Covers the sessions of all runs, whatever their state. A session drops out once set_session_team
// gives it another role or none.
Result<std::vector<std::string>> team_worker_session_ids(Database& db) {
    auto guard = TRY(db.lock());
    auto ids = TRY(team_sql::list<std::string>(
        guard.conn(), "SELECT id FROM sessions WHERE team_role = 'worker'",
        [](sqlite::Statement const& s) { return read_text(s, 0); }, "Prepare team worker ids failed",
        "Query team worker ids failed", "Row iterate failed"));
    // The query has no ORDER BY, so SQLite promises no order; sorting here gives callers a stable
    // one, by byte value.
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace ravel::storage
