// OTLP/JSON trace exports turned into the spans the trace receiver stores.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "storage/monitor_telemetry.h"

namespace ravel {

class Database;

namespace otlp {

/// The spans of an OTLP/JSON ExportTraceServiceRequest in request order, or
/// "invalid OTLP JSON: {}" / "OTLP JSON is missing resourceSpans".
std::expected<std::vector<MonitorTelemetrySpan>, std::string> parse_otlp_json(std::string_view body, Database& db,
                                                                             std::int64_t received_at);

/// The plain value of an OTLP/JSON AnyValue.
Json json_any_value(Json const& value);

/// The first of keys whose value is a string, number or boolean, as text.
std::optional<std::string> attribute_string(Json const& attributes, std::initializer_list<std::string_view> keys);

/// The span the receiver stores, or none when its trace or span id is empty.
struct RawSpan {
    std::string trace_id;
    std::string span_id;
    std::string parent_span_id;
    std::string name = "unnamed";
    std::string kind = "internal";
    std::string status = "unset";
    std::uint64_t start_ns = 0;
    std::uint64_t end_ns = 0;
};
std::optional<MonitorTelemetrySpan> normalized_span(RawSpan const& raw, Json const& resource_attributes,
                                                    Json const& span_attributes,
                                                    std::vector<std::string> const& config_paths,
                                                    std::int64_t received_at);

/// "server", "client", "producer" or "consumer" for the OTLP kinds 2 to 5;
/// "internal" for every other number.
std::string span_kind_name(std::int64_t kind);

/// Normalises the spans of one request, listing the monitored projects at
/// most once, and only when a span names no project of its own.
class ProjectLookup {
public:
    explicit ProjectLookup(Database& db) : db_(db) {}
    std::optional<MonitorTelemetrySpan> normalize(RawSpan const& raw, Json const& resource_attributes,
                                                  Json const& span_attributes, std::int64_t received_at);

private:
    Database& db_;
    std::optional<std::vector<std::string>> paths_;
};

}  // namespace otlp
}  // namespace ravel
