/*
 * Takes a Team start from reservation to one of two endings, registration or rollback. A
 * reservation writes the run, its control row, the lead's member row and the lead's session
 * binding; registration then checks the bound worker sessions and gives them member rows. Rollback
 * runs in a fixed order: claim the abort, delete the ended workers, complete the run and release
 * the lead. The two endings exclude each other through marker rows in team_events, which each step
 * looks up before it writes. Every writing function holds the connection and one transaction
 * throughout, so a refusal at any point leaves the tables as they were.
 */
#include "storage/team_start.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "storage/row_reader.h"
#include "storage/session_store.h"
#include "storage/statements.h"
#include "storage/team_sql.h"

namespace ravel::storage {

namespace {

// Its presence closes the rollback path: the claim, the worker deletion and the completion each
// refuse once this event exists for the run.
constexpr std::string_view kRegisteredMarker =
    "SELECT 1 FROM team_events WHERE run_id = ?1 AND kind = 'run_registered' LIMIT 1";
// The counterpart of the registration marker. It makes registration refuse, and both later
// rollback steps require it.
constexpr std::string_view kAbortMarker =
    "SELECT 1 FROM team_events WHERE run_id = ?1 AND kind = 'run_abort_claimed' LIMIT 1";
// The rows come from the session bindings, not from team_members, because workers are bound to the
// run before registration gives them member rows. The order by id lets the result be compared
// position by position with a sorted list.
constexpr std::string_view kWorkerSessions =
    "SELECT id, status FROM sessions WHERE team_run_id = ?1 AND team_role = 'worker' ORDER BY id";

// Where a session works: project path, isolation, worktree path, branch.
struct Workspace {
    std::string project_path;
    std::string isolation;
    std::optional<std::string> worktree_path;
    std::optional<std::string> branch;

    // Compares all four fields exactly as stored. Two absent branches are equal, while an absent
    // branch and "main" are not; paths are compared as text, so "/a" and "/a/" differ.
    bool operator==(Workspace const&) const = default;
};

using WorkerStatus = std::pair<std::string, std::string>;

sqlite::Result<WorkerStatus> read_worker_status(sqlite::Statement const& s) {
    auto id = TRY(read_text(s, 0));
    auto status = TRY(read_text(s, 1));
    return WorkerStatus{std::move(id), std::move(status)};
}

// Takes a copy, so the caller's list keeps its order. Duplicates stay in: {"a", "a"} does not
// match a stored set of {"a"}, nor one of {"a", "b"}.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

}  // namespace

// Claims the lead session for a new run. The check for an existing run and all the writes share
// one transaction, so a run never appears without its control row, lead member and session
// binding.
Result<void> reserve_team_run_with_lead(Database& db, TeamReservation const& r) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team reservation failed"));
    // "interrupted" is not in this list, so an interrupted run does not block a new reservation,
    // although get_active_team_run_for_lead still counts it as unfinished.
    auto owned = TRY(worded(query_optional<std::string>(
                                conn,
                                "SELECT id FROM team_runs WHERE lead_session_id = ?1 AND "
                                "status IN ('running', 'quota_paused', 'draining') LIMIT 1",
                                [](sqlite::Statement const& s) { return read_text(s, 0); }, r.lead_session_id),
                            "Check active Team reservation failed"));
    if (owned)
        return std::unexpected(team_sql::refusal(
            fmt::format("Lead session {} already owns active Team run {}", r.lead_session_id, *owned)));
    // The status is fixed to 'running' because registration and every rollback step that reads the
    // status accept nothing else. completed_at is left out and is set only when a rollback
    // completes the run.
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO team_runs (id, lead_session_id, project_path, workspace_path, "
                                   "multiplier, status, mode, config_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, "
                                   "'running', ?6, ?7, ?8)",
                                   r.run_id, r.lead_session_id, r.project_path, r.workspace_path, r.multiplier, r.mode,
                                   r.config_json, r.now),
                    "Reserve Team run failed"));
    TRY_VOID(
        worded(exec_statement(conn, "INSERT INTO team_run_control (run_id, created_at, updated_at) VALUES (?1, ?2, ?2)",
                              r.run_id, r.now),
               "Reserve Team run control failed"));
    // The lead takes slot 0 and starts idle, whereas workers enter later as 'spawning' with the
    // slots given in the registration.
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO team_members (id, run_id, session_id, slot, role, status, created_at) "
                                   "VALUES (?1, ?2, ?3, 0, 'lead', 'idle', ?4)",
                                   r.member_id, r.run_id, r.lead_session_id, r.now),
                    "Reserve Team lead failed"));
    // An UPDATE that matches no row is not an SQLite error, so the changed-row count is the only
    // sign that the lead session does not exist. Returning here also undoes the three inserts
    // above.
    auto bound =
        TRY(worded(exec_statement(conn, "UPDATE sessions SET team_run_id = ?2, team_role = 'lead' WHERE id = ?1",
                                  r.lead_session_id, r.run_id),
                   "Bind Team lead session failed"));
    if (bound != 1)
        return std::unexpected(team_sql::refusal(
            fmt::format("Bind Team lead session failed: session {} was not found", r.lead_session_id)));
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO team_events (id, run_id, ts, kind, actor_session_id, payload_json) "
                                   "VALUES (?1, ?2, ?3, 'run_started', ?4, '{}')",
                                   r.event_id, r.run_id, r.now, r.lead_session_id),
                    "Record Team reservation failed"));
    return team_sql::commit(tx, "Commit Team reservation failed");
}

// Turns a reservation into a registered run, provided that it still matches the request and that
// its workers are exactly the sessions bound to it. Repeating the call with the same data is
// accepted: member rows are rewritten as 'spawning' and no second marker is added. The returned
// row is the one read at the start, since registration changes nothing in team_runs.
Result<TeamRunRow> register_reserved_team_start(Database& db, TeamRegistration const& r) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team registration failed"));
    // Uses the variant for a connection already held, so the row is read inside this transaction.
    auto run = TRY(worded(query_team_run(conn, r.run_id), "Read Team reservation failed"));
    if (!run) return std::unexpected(team_sql::refusal(fmt::format("Team reservation {} was not found", r.run_id)));
    // config_json is not part of the identity, so a differing configuration does not cause a
    // refusal.
    if (run->lead_session_id != r.lead_session_id || run->project_path != r.project_path ||
        run->workspace_path != r.workspace_path || run->multiplier != r.multiplier || run->mode != r.mode ||
        run->status != "running")
        return std::unexpected(team_sql::refusal("Reserved Team run identity does not match registration"));
    // The multiplier counts the lead as well: a multiplier of 4 needs exactly 3 workers, and a
    // multiplier of 1 needs none.
    if (static_cast<std::int64_t>(r.workers.size()) != r.multiplier - 1)
        return std::unexpected(team_sql::refusal("Reserved Team worker count does not match its multiplier"));
    // A claimed abort may already be deleting workers, so registration must not follow it even
    // while the run still reads "running".
    if (TRY(worded(team_sql::has_row(conn, kAbortMarker, r.run_id), "Check Team abort claim failed")))
        return std::unexpected(team_sql::refusal("Team start abort already owns this reservation"));

    // Reads four neighbouring columns starting at first. The lead query starts at 0; the worker
    // query starts at 2, after the run id and role, which puts its status at column 6. Changing
    // either SELECT list means changing these offsets.
    auto read_workspace = [](sqlite::Statement const& s, int first) -> sqlite::Result<Workspace> {
        auto project_path = TRY(read_text(s, first));
        auto isolation = TRY(read_text(s, first + 1));
        auto worktree_path = TRY(read_optional_text(s, first + 2));
        auto branch = TRY(read_optional_text(s, first + 3));
        return Workspace{std::move(project_path), std::move(isolation), std::move(worktree_path), std::move(branch)};
    };
    auto lead =
        TRY(worded(query_optional<Workspace>(
                       conn, "SELECT project_path, isolation, worktree_path, branch FROM sessions WHERE id = ?1",
                       [&](sqlite::Statement const& s) { return read_workspace(s, 0); }, r.lead_session_id),
                   "Read reserved Team lead workspace failed"));
    if (!lead) return std::unexpected(team_sql::refusal("Reserved Team lead session is missing"));

    std::vector<std::string> given;
    for (auto const& worker : r.workers) given.push_back(worker.session_id);
    // Compares the request with the sessions actually bound to the run. Equal counts are not
    // enough: with "a" and "b" given but "a" and "c" bound, "c" would stay bound without a member
    // row.
    auto durable = TRY(team_sql::list<std::string>(
        conn, "SELECT id FROM sessions WHERE team_run_id = ?1 AND team_role = 'worker' ORDER BY id",
        [](sqlite::Statement const& s) { return read_text(s, 0); }, "Prepare Team worker-set validation failed",
        "Query Team worker-set validation failed", "Iterate Team worker-set validation failed", r.run_id));
    if (sorted(std::move(given)) != durable)
        return std::unexpected(team_sql::refusal("Reserved Team worker set changed during registration"));

    // The run id and role are optional because an unbound session holds NULL in both; an absent
    // value compares unequal to the expected one and is refused below.
    struct Worker {
        std::optional<std::string> run_id, role;
        Workspace workspace;
        std::string status;
    };
    // Checks and writes one worker at a time. If the third worker is refused, the rows already
    // written for the first two are rolled back with the transaction.
    for (auto const& entry : r.workers) {
        auto worker = TRY(worded(
            query_optional<Worker>(
                conn,
                "SELECT team_run_id, team_role, project_path, isolation, worktree_path, branch, status FROM sessions "
                "WHERE id = ?1",
                [&](sqlite::Statement const& s) -> sqlite::Result<Worker> {
                    auto run_id = TRY(read_optional_text(s, 0));
                    auto role = TRY(read_optional_text(s, 1));
                    auto workspace = TRY(read_workspace(s, 2));
                    auto status = TRY(read_text(s, 6));
                    return Worker{std::move(run_id), std::move(role), std::move(workspace), std::move(status)};
                },
                entry.session_id),
            fmt::format("Read provisional Team worker {} failed", entry.session_id)));
        if (!worker)
            return std::unexpected(team_sql::refusal(fmt::format("Worker {} session is missing", entry.session_id)));
        if (worker->run_id != r.run_id || worker->role != "worker")
            return std::unexpected(
                team_sql::refusal(fmt::format("Worker {} is not durably guarded by this Team run", entry.session_id)));
        // An ended session cannot become a member; these two statuses are also the only ones that
        // let rollback delete a worker.
        if (worker->status == "closed" || worker->status == "errored")
            return std::unexpected(
                team_sql::refusal(fmt::format("Worker {} is already {}", entry.session_id, worker->status)));
        // Each worker is compared with the lead, which makes all workers equal to one another as
        // well.
        if (worker->workspace != *lead)
            return std::unexpected(team_sql::refusal(
                fmt::format("Worker {} does not share the lead's exact workspace", entry.session_id)));
        // INSERT OR REPLACE removes only rows that collide on a unique key. An earlier row for
        // this session under another member id could therefore survive, so it is deleted by
        // session first. The role condition protects the lead's row.
        TRY_VOID(worded(exec_statement(conn,
                                       "DELETE FROM team_members WHERE run_id = ?1 AND session_id = ?2 AND role = "
                                       "'worker'",
                                       r.run_id, entry.session_id),
                        fmt::format("Replace Team worker {} failed", entry.session_id)));
        TRY_VOID(worded(exec_statement(conn,
                                       "INSERT OR REPLACE INTO team_members (id, run_id, session_id, slot, role, "
                                       "status, created_at) VALUES (?1, ?2, ?3, ?4, 'worker', 'spawning', ?5)",
                                       entry.member_id, r.run_id, entry.session_id, entry.slot, r.now),
                        fmt::format("Register Team worker {} failed", entry.session_id)));
    }
    // Written after all workers have passed, and only once per run, so a repeated registration
    // leaves the first event and its time in place.
    if (!TRY(worded(team_sql::has_row(conn, kRegisteredMarker, r.run_id), "Check Team registration marker failed")))
        TRY_VOID(worded(exec_statement(conn,
                                       "INSERT INTO team_events (id, run_id, ts, kind, actor_session_id, "
                                       "payload_json) VALUES (?1, ?2, ?3, 'run_registered', ?4, '{}')",
                                       r.event_id, r.run_id, r.now, r.lead_session_id),
                        "Record Team registration failed"));
    TRY_VOID(team_sql::commit(tx, "Commit Team registration failed"));
    return std::move(*run);
}

// Makes the decision to abort durable before any worker is deleted; from this commit on,
// registration refuses the run. Calling it again succeeds without a new event, and event_id and
// now then go unused.
Result<void> claim_team_start_abort(Database& db, std::string_view run_id, std::string_view event_id,
                                    std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team start-abort claim failed"));
    auto status = TRY(worded(query_optional<std::string>(
                                 conn, "SELECT status FROM team_runs WHERE id = ?1",
                                 [](sqlite::Statement const& s) { return read_text(s, 0); }, run_id),
                             "Read Team reservation failed"));
    if (!status) return std::unexpected(team_sql::refusal(fmt::format("Team reservation {} was not found", run_id)));
    if (*status != "running")
        return std::unexpected(team_sql::refusal("Only a running Team start reservation can be aborted"));
    // Whichever marker is committed first decides the outcome, because registration makes the
    // mirror-image check.
    if (TRY(worded(team_sql::has_row(conn, kRegisteredMarker, run_id), "Check Team registration before abort failed")))
        return std::unexpected(team_sql::refusal("A registered Team run cannot use start rollback"));
    if (!TRY(worded(team_sql::has_row(conn, kAbortMarker, run_id), "Check Team abort claim failed")))
        TRY_VOID(worded(exec_statement(conn,
                                       "INSERT INTO team_events (id, run_id, ts, kind, actor_session_id, "
                                       "payload_json) VALUES (?1, ?2, ?3, 'run_abort_claimed', NULL, '{}')",
                                       event_id, run_id, now),
                        "Claim Team start abort failed"));
    return team_sql::commit(tx, "Commit Team start-abort claim failed");
}

// Deletes the worker sessions of a claimed abort, all of them or none. The caller must name the
// complete bound set, and each session must already have ended. After a success no worker is bound
// any more, so a repeat passes only with an empty list.
Result<void> delete_closed_team_start_workers(Database& db, std::string_view run_id,
                                              std::vector<std::string> const& worker_session_ids) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team worker cleanup failed"));
    if (TRY(worded(team_sql::has_row(conn, kRegisteredMarker, run_id),
                   "Verify Team registration before worker cleanup failed")))
        return std::unexpected(team_sql::refusal("A registered Team run cannot delete provisional workers"));
    if (!TRY(worded(team_sql::has_row(conn, kAbortMarker, run_id), "Verify Team abort claim failed")))
        return std::unexpected(team_sql::refusal("Team provisional workers cannot be deleted before abort is claimed"));
    auto durable = TRY(
        team_sql::list<WorkerStatus>(conn, kWorkerSessions, read_worker_status, "Prepare Team worker cleanup failed",
                                     "Query Team worker cleanup failed", "Iterate Team worker cleanup failed", run_id));
    auto const given = sorted(worker_session_ids);
    // The size test has to come first: std::equal reads as many elements from durable as given
    // holds, so 3 given ids against 2 rows would run past the end.
    bool const same = given.size() == durable.size() &&
                      std::equal(given.begin(), given.end(), durable.begin(),
                                 [](std::string const& id, WorkerStatus const& row) { return id == row.first; });
    if (!same) return std::unexpected(team_sql::refusal("Team provisional worker set changed during rollback"));
    // One worker still in another status, such as "idle", stops the whole cleanup, so a live
    // session never loses its rows here.
    for (auto const& [id, status] : durable)
        if (status != "closed" && status != "errored")
            return std::unexpected(
                team_sql::refusal(fmt::format("Team provisional worker {} is still {}", id, status)));
    for (auto const& id : given)
        TRY_VOID(worded(delete_session_rows(conn, id), fmt::format("Delete Team provisional worker {} failed", id)));
    // Clears worker member rows by run, not by session, so leftovers of sessions outside the list
    // go too. The lead's row stays.
    TRY_VOID(worded(exec_statement(conn, "DELETE FROM team_members WHERE run_id = ?1 AND role = 'worker'", run_id),
                    "Delete Team provisional members failed"));
    return team_sql::commit(tx, "Commit Team worker cleanup failed");
}

// The last rollback step: it frees the lead and closes the run. It rechecks every condition
// itself, since other calls may have committed between the earlier steps and this one.
Result<void> complete_aborted_team_start(Database& db, std::string_view run_id, std::string_view lead_session_id,
                                         std::string_view event_id, std::int64_t now) {
    auto guard = TRY(db.lock());
    auto& conn = guard.conn();
    auto tx = TRY(team_sql::begin(conn, "Begin Team start abort failed"));
    using Reservation = std::pair<std::string, std::string>;
    auto reservation = TRY(worded(query_optional<Reservation>(
                                      conn, "SELECT lead_session_id, status FROM team_runs WHERE id = ?1",
                                      [](sqlite::Statement const& s) -> sqlite::Result<Reservation> {
                                          auto lead_session_id = TRY(read_text(s, 0));
                                          auto status = TRY(read_text(s, 1));
                                          return Reservation{std::move(lead_session_id), std::move(status)};
                                      },
                                      run_id),
                                  "Read Team start reservation failed"));
    if (!reservation)
        return std::unexpected(team_sql::refusal(fmt::format("Team reservation {} was not found", run_id)));
    // The run becomes 'completed' below, so a second call for the same run stops here instead of
    // recording another abort event.
    if (reservation->first != lead_session_id || reservation->second != "running")
        return std::unexpected(team_sql::refusal("Team start abort no longer owns a running reservation"));
    // EXISTS always yields one row holding 0 or 1, which suits query_int, where a missing row
    // would be an error.
    if (TRY(worded(team_sql::query_int(conn,
                                       "SELECT EXISTS(SELECT 1 FROM team_events WHERE run_id = ?1 AND kind = "
                                       "'run_registered')",
                                       run_id),
                   "Check Team registration event failed")) != 0)
        return std::unexpected(team_sql::refusal("A registered Team run cannot use start rollback"));
    if (TRY(worded(team_sql::query_int(conn,
                                       "SELECT EXISTS(SELECT 1 FROM team_events WHERE run_id = ?1 AND kind = "
                                       "'run_abort_claimed')",
                                       run_id),
                   "Check Team start-abort claim failed")) == 0)
        return std::unexpected(team_sql::refusal("Team start rollback has no durable abort claim"));
    // Completing the run while workers remain would leave sessions bound to a finished run, so
    // their deletion must have been committed first.
    if (TRY(worded(team_sql::query_int(
                       conn, "SELECT COUNT(*) FROM sessions WHERE team_run_id = ?1 AND team_role = 'worker'", run_id),
                   "Check Team provisional workers failed")) != 0)
        return std::unexpected(team_sql::refusal("Team provisional workers remain during start rollback"));
    // The WHERE clause names the expected binding, so a lead that has since been bound to another
    // run is not released by mistake. It then matches no row, and the count of 0 becomes a
    // refusal.
    auto released = TRY(worded(exec_statement(conn,
                                              "UPDATE sessions SET team_run_id = NULL, team_role = NULL WHERE id = ?1 "
                                              "AND team_run_id = ?2 AND team_role = 'lead'",
                                              lead_session_id, run_id),
                               "Release aborted Team lead failed"));
    if (released != 1)
        return std::unexpected(team_sql::refusal("The aborted Team lead binding changed during rollback"));
    // Leaving 'running' also lets the lead reserve again, because the check in
    // reserve_team_run_with_lead no longer finds this run.
    TRY_VOID(worded(
        exec_statement(conn, "UPDATE team_runs SET status = 'completed', completed_at = ?2 WHERE id = ?1", run_id, now),
        "Complete aborted Team run failed"));
    TRY_VOID(worded(exec_statement(conn,
                                   "INSERT INTO team_events (id, run_id, ts, kind, actor_session_id, payload_json) "
                                   "VALUES (?1, ?2, ?3, 'run_start_aborted', ?4, '{}')",
                                   event_id, run_id, now, lead_session_id),
                    "Record Team start abort failed"));
    return team_sql::commit(tx, "Commit Team start abort failed");
}

// Lists the bound workers as pairs of id and status, sorted by id, from the same query the cleanup
// uses. A single SELECT needs no explicit transaction. The result can be outdated once the lock is
// released, which is why delete_closed_team_start_workers reads the set and the statuses again.
Result<std::vector<std::pair<std::string, std::string>>> team_start_worker_sessions(Database& db,
                                                                                    std::string_view run_id) {
    auto guard = TRY(db.lock());
    return team_sql::list<WorkerStatus>(guard.conn(), kWorkerSessions, read_worker_status,
                                        "Prepare Team start workers failed", "Query Team start workers failed",
                                        "Iterate Team start workers failed", run_id);
}

}  // namespace ravel::storage
