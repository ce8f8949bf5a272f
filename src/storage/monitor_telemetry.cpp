#include "storage/monitor_telemetry.h"

#include <fmt/format.h>

#include "core/text.h"
#include "storage/database.h"

namespace ravel {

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
        if (auto reset = stmt->reset(); !reset)
            return std::unexpected(db_error("Insert telemetry span", reset.error()));
    }
    if (auto committed = tx->commit(); !committed)
        return std::unexpected(db_error("Commit telemetry batch", committed.error()));
    return spans.size();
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
