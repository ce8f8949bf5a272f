/*
 * Stores trace spans in batches and reads them back by start time, and lists the project paths
 * that have a monitoring configuration. Each of the three functions takes the database lock first
 * and holds it until it returns, so none may be called by code already holding that lock. The
 * insert and the span query name the same fifteen columns in the same order, and the row mapper
 * reads them by position. SQLite errors are returned with a label naming the step that failed.
 */
#include "storage/monitor_telemetry.h"

#include <fmt/format.h>

#include "core/text.h"
#include "storage/database.h"
#include "storage/row_reader.h"

namespace ravel {

// Every span is checked before the lock is taken, so one bad span refuses the batch with nothing
// written. A field of blanks counts as empty; the other fields, such as parent_span_id, may be
// empty. An empty batch commits an empty transaction and returns 0.
Result<std::size_t> insert_monitor_telemetry_spans(Database& db, std::vector<MonitorTelemetrySpan> const& spans) {
    for (auto const& span : spans) {
        if (trim(span.trace_id).empty() || trim(span.span_id).empty() || trim(span.project_path).empty() ||
            trim(span.service_name).empty())
            return std::unexpected(
                AppError::database("Telemetry span requires trace_id, span_id, project_path and service_name"));
    }
    auto guard = TRY(db.lock());
    auto tx = sqlite::Transaction::begin(guard.conn());
    if (!tx) return std::unexpected(db_error("Begin telemetry batch", tx.error()));
    // One prepared statement serves the whole batch. REPLACE drops the old row and inserts a new
    // one, so nothing of the earlier span is kept, its created_at included.
    auto stmt = guard->prepare(
        "INSERT OR REPLACE INTO monitor_telemetry_spans (trace_id, span_id, parent_span_id, project_path, "
        "service_name, operation_name, span_kind, environment, started_at, finished_at, duration_ms, status_code, "
        "http_status, attributes_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
        "?14, ?15)");
    if (!stmt) return std::unexpected(db_error("Insert telemetry span", stmt.error()));
    for (auto const& s : spans) {
        auto bound = stmt->bind_all(s.trace_id, s.span_id, s.parent_span_id, s.project_path, s.service_name,
                                    s.operation_name, s.span_kind, s.environment, s.started_at, s.finished_at,
                                    s.duration_ms, s.status_code, s.http_status, s.attributes_json, s.created_at);
        if (!bound) return std::unexpected(db_error("Insert telemetry span", bound.error()));
        if (auto ran = stmt->run(); !ran) return std::unexpected(db_error("Insert telemetry span", ran.error()));
        // SQLite refuses new bindings on a statement that has been stepped and not reset, so the
        // next span depends on this.
        if (auto reset = stmt->reset(); !reset)
            return std::unexpected(db_error("Insert telemetry span", reset.error()));
    }
    // Nothing lasts before this commit: an error return above leaves the transaction uncommitted.
    // The guard was declared before the transaction, so the lock is released after the transaction
    // object is gone.
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit telemetry batch", committed.error()));
    return spans.size();
}

namespace {

// The indexes follow the column order of the SELECT in list_monitor_telemetry_spans; a column
// added or moved there must be moved here too. The first column that cannot be read ends the
// mapping with its error.
sqlite::Result<MonitorTelemetrySpan> map_monitor_telemetry_span(sqlite::Statement const& s) {
    MonitorTelemetrySpan t;
    t.trace_id = TRY(storage::read_text(s, 0));
    t.span_id = TRY(storage::read_text(s, 1));
    t.parent_span_id = TRY(storage::read_text(s, 2));
    t.project_path = TRY(storage::read_text(s, 3));
    t.service_name = TRY(storage::read_text(s, 4));
    t.operation_name = TRY(storage::read_text(s, 5));
    t.span_kind = TRY(storage::read_text(s, 6));
    t.environment = TRY(storage::read_text(s, 7));
    t.started_at = TRY(storage::read_i64(s, 8));
    t.finished_at = TRY(storage::read_i64(s, 9));
    t.duration_ms = TRY(storage::read_i64(s, 10));
    t.status_code = TRY(storage::read_text(s, 11));
    t.http_status = TRY(storage::read_i64(s, 12));
    t.attributes_json = TRY(storage::read_text(s, 13));
    t.created_at = TRY(storage::read_i64(s, 14));
    return t;
}

}  // namespace

Result<std::vector<MonitorTelemetrySpan>> list_monitor_telemetry_spans(Database& db,
                                                                       std::optional<std::string> const& project_path,
                                                                       std::int64_t since, std::int64_t until,
                                                                       std::uint32_t limit) {
    auto guard = TRY(db.lock());
    std::string sql =
        "SELECT trace_id, span_id, parent_span_id, project_path, service_name, operation_name, span_kind, "
        "environment, started_at, finished_at, duration_ms, status_code, http_status, attributes_json, created_at "
        "FROM monitor_telemetry_spans WHERE started_at >= ?1 AND started_at <= ?2";
    // The limit's placeholder shifts with the filter: it is ?4 when a project takes ?3, and ?3
    // otherwise. The two bind_all calls below must keep the same order.
    sql += project_path ? " AND project_path = ?3 ORDER BY started_at DESC LIMIT ?4" : " ORDER BY started_at DESC LIMIT ?3";
    auto stmt = guard->prepare(sql);
    if (!stmt) return std::unexpected(db_error("Prepare telemetry list", stmt.error()));
    // Widening keeps a large limit positive: 4294967295 squeezed into a signed 32-bit value would
    // be -1, which SQLite reads as no limit.
    auto bound = project_path ? stmt->bind_all(since, until, *project_path, static_cast<std::int64_t>(limit))
                              : stmt->bind_all(since, until, static_cast<std::int64_t>(limit));
    if (!bound) return std::unexpected(db_error("Query telemetry", bound.error()));
    std::vector<MonitorTelemetrySpan> out;
    bool first = true;
    for (;;) {
        auto row = stmt->step();
        // The first step runs the query, so its failure is worded as a query error; later ones are
        // worded as row errors.
        if (!row) return std::unexpected(db_error(first ? "Query telemetry" : "Read telemetry row", row.error()));
        first = false;
        if (!*row) break;
        auto span = map_monitor_telemetry_span(*stmt);
        if (!span) return std::unexpected(db_error("Read telemetry row", span.error()));
        out.push_back(std::move(*span));
    }
    return out;
}

Result<std::vector<std::string>> list_monitor_config_project_paths(Database& db) {
    auto guard = TRY(db.lock());
    auto stmt = guard->prepare("SELECT project_path FROM monitor_configs ORDER BY project_path");
    if (!stmt) return std::unexpected(db_error("Prepare monitor config list", stmt.error()));
    std::vector<std::string> paths;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(db_error("Query monitor configs", row.error()));
        if (!*row) break;
        paths.push_back(stmt->column_text(0));
    }
    return paths;
}

}  // namespace ravel
