/*
 * Keeps runs, events and snapshots in three SQLite tables. Each VozStore method takes the database
 * lock, runs one statement and gives any statement error a fixed message. Reads pass each result
 * row to a mapper that picks columns by position, so a SELECT's column list and its mapper must
 * change together. Inserts overwrite a row of the same id, and only update_voz_run_status changes
 * part of a stored row.
 */
#include "storage/voz_store.h"

#include <fmt/format.h>

#include "storage/database.h"
#include "storage/row_reader.h"
#include "storage/statements.h"

namespace ravel {

namespace {

using storage::read_i64;
using storage::read_optional_i64;
using storage::read_optional_text;
using storage::read_text;

// The order here is what map_voz_run_row relies on: id is column 0 and completed_at is column 8.
// The trailing space matters, since callers append "WHERE ..." directly after it.
constexpr std::string_view kVozRunColumns =
    "SELECT id, primary_session_id, voz_session_id, project_path, status, config_json, outcome, created_at, "
    "completed_at FROM voz_runs ";

// Only outcome and completed_at go through the optional readers, as a run may not have them yet.
// The first failed read returns its error, so a half-filled row is never handed on.
sqlite::Result<VozRunRow> map_voz_run_row(sqlite::Statement const& s) {
    VozRunRow r;
    r.id = TRY(read_text(s, 0));
    r.primary_session_id = TRY(read_text(s, 1));
    r.voz_session_id = TRY(read_text(s, 2));
    r.project_path = TRY(read_text(s, 3));
    r.status = TRY(read_text(s, 4));
    r.config_json = TRY(read_text(s, 5));
    r.outcome = TRY(read_optional_text(s, 6));
    r.created_at = TRY(read_i64(s, 7));
    r.completed_at = TRY(read_optional_i64(s, 8));
    return r;
}

// Indexes 0 to 6 follow the SELECT in list_voz_events; only diff_stats_json may be absent.
sqlite::Result<VozEventRow> map_voz_event_row(sqlite::Statement const& s) {
    VozEventRow e;
    e.id = TRY(read_text(s, 0));
    e.run_id = TRY(read_text(s, 1));
    e.ts = TRY(read_i64(s, 2));
    e.kind = TRY(read_text(s, 3));
    e.actor = TRY(read_text(s, 4));
    e.payload_json = TRY(read_text(s, 5));
    e.diff_stats_json = TRY(read_optional_text(s, 6));
    return e;
}

// Indexes 0 to 5 follow the SELECT in latest_voz_snapshot, and no column is optional.
sqlite::Result<VozSnapshotRow> map_voz_snapshot_row(sqlite::Statement const& s) {
    VozSnapshotRow r;
    r.id = TRY(read_text(s, 0));
    r.run_id = TRY(read_text(s, 1));
    r.ts = TRY(read_i64(s, 2));
    r.narrative = TRY(read_text(s, 3));
    r.metrics_json = TRY(read_text(s, 4));
    r.series_json = TRY(read_text(s, 5));
    return r;
}

}  // namespace

// REPLACE deletes the old row first, and the statement names neither outcome nor completed_at, so
// earlier values of those two are lost. To change the status of an existing run, use
// update_voz_run_status instead.
Result<void> VozStore::insert_voz_run(std::string_view id, std::string_view primary_session_id,
                                      std::string_view voz_session_id, std::string_view project_path,
                                      std::string_view status, std::string_view config_json, std::int64_t created_at) {
    // The guard is a named local so that the lock lasts until the statement has finished; the
    // connection is reached only through it.
    auto guard = TRY(db_.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "INSERT OR REPLACE INTO voz_runs (id, primary_session_id, voz_session_id, project_path, "
                                "status, config_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                id, primary_session_id, voz_session_id, project_path, status, config_json, created_at),
        "Insert voz_run failed");
}

// The optional sits inside the Result, which keeps a missing run apart from a failed query.
Result<std::optional<VozRunRow>> VozStore::get_voz_run(std::string_view id) {
    auto guard = TRY(db_.lock());
    return storage::worded(storage::query_optional<VozRunRow>(guard.conn(), fmt::format("{}WHERE id = ?1", kVozRunColumns),
                                                              map_voz_run_row, id),
                           "Get voz_run failed");
}

// created_at is the only sort key, so runs with equal times come back in no defined order. The
// three messages tell apart failures in preparing, querying and reading rows.
Result<std::vector<VozRunRow>> VozStore::list_voz_runs(std::string_view project_path) {
    auto guard = TRY(db_.lock());
    return storage::list_rows_worded<VozRunRow>(
        guard.conn(), {"Prepare list voz_runs failed", "Query list voz_runs failed", "Row iterate failed"},
        fmt::format("{}WHERE project_path = ?1 ORDER BY created_at DESC", kVozRunColumns), map_voz_run_row,
        project_path);
}

// Status is free text written by insert_voz_run and update_voz_run_status, so a run stored under
// another word for the same state is not listed here.
Result<std::vector<VozRunRow>> VozStore::list_running_voz_runs() {
    auto guard = TRY(db_.lock());
    return storage::list_rows_worded<VozRunRow>(
        guard.conn(), {"Prepare list running voz_runs failed", "Query running voz_runs failed", "Row iterate failed"},
        fmt::format("{}WHERE status = 'running' ORDER BY created_at DESC", kVozRunColumns), map_voz_run_row);
}

// An absent optional is bound as NULL, and COALESCE then falls back to the stored column. With
// outcome "ok" stored, passing no outcome and completed_at 5000 keeps "ok" and sets 5000. It
// follows that this method cannot clear either column.
Result<void> VozStore::update_voz_run_status(std::string_view id, std::string_view status,
                                             std::optional<std::string_view> outcome,
                                             std::optional<std::int64_t> completed_at) {
    auto guard = TRY(db_.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "UPDATE voz_runs SET status = ?2, outcome = COALESCE(?3, outcome), completed_at = "
                                "COALESCE(?4, completed_at) WHERE id = ?1",
                                id, status, outcome, completed_at),
        "Update voz_run failed");
}

// The whole event is written, so storing an id again without diff_stats_json drops the earlier
// value.
Result<void> VozStore::insert_voz_event(VozEventRow const& e) {
    auto guard = TRY(db_.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "INSERT OR REPLACE INTO voz_events (id, run_id, ts, kind, actor, payload_json, "
                                "diff_stats_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                e.id, e.run_id, e.ts, e.kind, e.actor, e.payload_json, e.diff_stats_json),
        "Insert voz_event failed");
}

// The id breaks ties to make the order repeatable. Ids are strings and compare as text, so at
// equal times "e10" comes before "e9".
Result<std::vector<VozEventRow>> VozStore::list_voz_events(std::string_view run_id) {
    auto guard = TRY(db_.lock());
    return storage::list_rows_worded<VozEventRow>(
        guard.conn(), {"Prepare list voz_events failed", "Query list voz_events failed", "Row iterate failed"},
        "SELECT id, run_id, ts, kind, actor, payload_json, diff_stats_json FROM voz_events WHERE run_id = ?1 "
        "ORDER BY ts ASC, id ASC",
        map_voz_event_row, run_id);
}

// A snapshot with an id already stored replaces that one; a history of a run needs a new id each
// time.
Result<void> VozStore::insert_voz_snapshot(VozSnapshotRow const& r) {
    auto guard = TRY(db_.lock());
    return storage::worded_done(
        storage::exec_statement(guard.conn(),
                                "INSERT OR REPLACE INTO voz_analyst_snapshots (id, run_id, ts, narrative, metrics_json, "
                                "series_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                r.id, r.run_id, r.ts, r.narrative, r.metrics_json, r.series_json),
        "Insert voz_snapshot failed");
}

// Sorting both keys downwards puts the wanted row first, and LIMIT 1 drops the rest. From (100,
// "a"), (200, "a") and (200, "b") it returns (200, "b").
Result<std::optional<VozSnapshotRow>> VozStore::latest_voz_snapshot(std::string_view run_id) {
    auto guard = TRY(db_.lock());
    return storage::worded(
        storage::query_optional<VozSnapshotRow>(
            guard.conn(),
            "SELECT id, run_id, ts, narrative, metrics_json, series_json FROM voz_analyst_snapshots WHERE run_id = ?1 "
            "ORDER BY ts DESC, id DESC LIMIT 1",
            map_voz_snapshot_row, run_id),
        "Latest voz_snapshot failed");
}

}  // namespace ravel
