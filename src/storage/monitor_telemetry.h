// The trace spans the local trace receiver stores, and the monitoring
// configurations it matches services against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "json/record.h"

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

/// Spans started within [since, until] (Unix seconds, both inclusive), of one
/// project when given, newest start first, at most limit of them.
Result<std::vector<MonitorTelemetrySpan>> list_monitor_telemetry_spans(Database& db,
                                                                       std::optional<std::string> const& project_path,
                                                                       std::int64_t since, std::int64_t until,
                                                                       std::uint32_t limit);

/// The project paths of every monitoring configuration, in path order.
Result<std::vector<std::string>> list_monitor_config_project_paths(Database& db);

namespace json {
template <>
struct RecordSpec<MonitorTelemetrySpan> {
    static constexpr std::string_view name = "MonitorTelemetrySpan";
    static constexpr FieldSpec fields[] = {
        required<&MonitorTelemetrySpan::trace_id>("traceId"),
        required<&MonitorTelemetrySpan::span_id>("spanId"),
        required<&MonitorTelemetrySpan::parent_span_id>("parentSpanId"),
        required<&MonitorTelemetrySpan::project_path>("projectPath"),
        required<&MonitorTelemetrySpan::service_name>("serviceName"),
        required<&MonitorTelemetrySpan::operation_name>("operationName"),
        required<&MonitorTelemetrySpan::span_kind>("spanKind"),
        required<&MonitorTelemetrySpan::environment>("environment"),
        required<&MonitorTelemetrySpan::started_at>("startedAt"),
        required<&MonitorTelemetrySpan::finished_at>("finishedAt"),
        required<&MonitorTelemetrySpan::duration_ms>("durationMs"),
        required<&MonitorTelemetrySpan::status_code>("statusCode"),
        required<&MonitorTelemetrySpan::http_status>("httpStatus"),
        required<&MonitorTelemetrySpan::attributes_json>("attributesJson"),
        required<&MonitorTelemetrySpan::created_at>("createdAt"),
    };
};
}  // namespace json

}  // namespace ravel
