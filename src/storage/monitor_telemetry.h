// The trace spans the local trace receiver stores, and the monitoring
// configurations it matches services against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace ravel {

class Database;

/// One received trace span (a row of monitor_telemetry_spans).
struct MonitorTelemetrySpan {
    std::string trace_id;
    std::string span_id;
    std::string parent_span_id;
    std::string project_path;
    std::string service_name;
    std::string operation_name;
    std::string span_kind;
    std::string environment;
    std::int64_t started_at = 0;   ///< Unix seconds
    std::int64_t finished_at = 0;  ///< Unix seconds
    std::int64_t duration_ms = 0;
    std::string status_code;
    std::int64_t http_status = 0;
    std::string attributes_json;
    std::int64_t created_at = 0;
};

/// Stores every span in one transaction (a span with the same trace and span
/// id is replaced); the number written. A span without trace id, span id,
/// project path or service name fails the whole batch with "Telemetry span
/// requires trace_id, span_id, project_path and service_name".
Result<std::size_t> insert_monitor_telemetry_spans(Database& db, std::vector<MonitorTelemetrySpan> const& spans);

/// The project paths of every monitoring configuration, in path order.
Result<std::vector<std::string>> list_monitor_config_project_paths(Database& db);

}  // namespace ravel
