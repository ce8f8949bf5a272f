#include "monitoring/otlp_json.h"

#include <charconv>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "core/text.h"

namespace ravel::otlp {

namespace {

// Attribute maps keep insertion order; a repeated key keeps its place.
void otlp_read_attributes(Json const& list, Json& into) {
    if (!list.is_array()) return;
    for (Json const& entry : list) {
        if (!entry.is_object()) continue;
        auto key = entry.find("key");
        auto value = entry.find("value");
        if (key == entry.end() || !key->is_string() || value == entry.end()) continue;
        into[key->get<std::string>()] = json_any_value(*value);
    }
}

std::string otlp_text_of(Json const* value, std::string fallback) {
    if (!value) return fallback;
    if (value->is_string()) return value->get<std::string>();
    return dump_json(*value);
}

std::string otlp_id(Json const& span, char const* key) {
    auto it = span.find(key);
    return it != span.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::uint64_t otlp_nanos(Json const& span, char const* key) {
    auto it = span.find(key);
    if (it == span.end()) return 0;
    if (it->is_string()) {
        std::string_view text = it->get_ref<std::string const&>();
        if (text.starts_with('+')) text.remove_prefix(1);
        std::uint64_t value = 0;
        if (text.empty()) return 0;
        for (char c : text)
            if (c < '0' || c > '9') return 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() ? value : 0;
    }
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>() : 0;
    return 0;
}

std::int64_t otlp_http_status(std::optional<std::string> const& text) {
    if (!text) return 0;
    std::string_view digits = *text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits)
        if (c < '0' || c > '9') return 0;
    std::uint64_t magnitude = 0;
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
    if (ec != std::errc()) return 0;
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (magnitude > kMax + (negative ? 1 : 0)) return 0;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string otlp_project_of(std::string const& service, std::vector<std::string> const& config_paths) {
    for (auto const& path : config_paths) {
        std::filesystem::path p(path);
        std::string name = p.filename().string();
        if (name.empty() || name == "..") name = path;
        if (name == service) return path;
    }
    return "otel://" + service;
}

}  // namespace

std::string span_kind_name(std::int64_t kind) {
    switch (kind) {
        case 2: return "server";
        case 3: return "client";
        case 4: return "producer";
        case 5: return "consumer";
        default: return "internal";
    }
}

std::optional<MonitorTelemetrySpan> ProjectLookup::normalize(RawSpan const& raw, Json const& resource_attributes,
                                                             Json const& span_attributes, std::int64_t received_at) {
    if (!paths_) {
        Json merged = resource_attributes;
        for (auto it = span_attributes.begin(); it != span_attributes.end(); ++it) merged[it.key()] = it.value();
        if (!attribute_string(merged, {"ravelthorn.project.path", "project.path"})) {
            auto listed = list_monitor_config_project_paths(db_);
            paths_ = listed ? std::move(*listed) : std::vector<std::string>{};
        }
    }
    static std::vector<std::string> const kNone;
    return normalized_span(raw, resource_attributes, span_attributes, paths_ ? *paths_ : kNone, received_at);
}

Json json_any_value(Json const& value) {
    if (!value.is_object()) return value;
    for (char const* key : {"stringValue", "boolValue", "intValue", "doubleValue", "bytesValue"})
        if (auto it = value.find(key); it != value.end()) return *it;
    if (auto array = value.find("arrayValue"); array != value.end() && array->is_object()) {
        if (auto values = array->find("values"); values != array->end() && values->is_array()) {
            Json out = Json::array();
            for (Json const& element : *values) out.push_back(json_any_value(element));
            return out;
        }
    }
    return value;
}

std::optional<std::string> attribute_string(Json const& attributes, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        auto it = attributes.find(std::string(key));
        if (it == attributes.end()) continue;
        if (it->is_string()) return it->get<std::string>();
        if (it->is_number()) return dump_json(*it);
        if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    }
    return std::nullopt;
}

std::optional<MonitorTelemetrySpan> normalized_span(RawSpan const& raw, Json const& resource_attributes,
                                                    Json const& span_attributes,
                                                    std::vector<std::string> const& config_paths,
                                                    std::int64_t received_at) {
    if (raw.trace_id.empty() || raw.span_id.empty()) return std::nullopt;
    Json merged = resource_attributes.is_object() ? resource_attributes : Json::object();
    for (auto it = span_attributes.begin(); it != span_attributes.end(); ++it) merged[it.key()] = it.value();

    MonitorTelemetrySpan span;
    span.trace_id = raw.trace_id;
    span.span_id = raw.span_id;
    span.parent_span_id = raw.parent_span_id;
    span.service_name = attribute_string(merged, {"service.name"}).value_or("unknown-service");
    auto project = attribute_string(merged, {"ravelthorn.project.path", "project.path"});
    span.project_path = project ? *project : otlp_project_of(span.service_name, config_paths);
    span.environment =
        attribute_string(merged, {"deployment.environment.name", "deployment.environment", "ravelthorn.environment"})
            .value_or("dev");
    span.http_status =
        otlp_http_status(attribute_string(merged, {"http.response.status_code", "http.status_code", "rpc.grpc.status_code"}));
    span.started_at = static_cast<std::int64_t>(raw.start_ns / 1'000'000'000);
    span.finished_at = static_cast<std::int64_t>(raw.end_ns / 1'000'000'000);
    span.duration_ms = static_cast<std::int64_t>((raw.end_ns >= raw.start_ns ? raw.end_ns - raw.start_ns : 0) / 1'000'000);
    std::string status = to_lower_ascii(raw.status);
    if (status == "2" || status.find("error") != std::string::npos || span.http_status >= 500)
        span.status_code = "error";
    else if (status == "1" || status.find("ok") != std::string::npos)
        span.status_code = "ok";
    else
        span.status_code = "unset";
    span.operation_name = raw.name;
    span.span_kind = raw.kind;
    span.attributes_json = dump_json(merged);
    span.created_at = received_at;
    return span;
}

std::expected<std::vector<MonitorTelemetrySpan>, std::string> parse_otlp_json(std::string_view body, Database& db,
                                                                             std::int64_t received_at) {
    auto parsed = parse_json(body);
    if (!parsed) return std::unexpected(fmt::format("invalid OTLP JSON: {}", parsed.error().message));
    Json const& root = *parsed;
    if (!root.is_object()) return std::unexpected(std::string("OTLP JSON is missing resourceSpans"));
    auto resource_spans = root.find("resourceSpans");
    if (resource_spans == root.end() || !resource_spans->is_array())
        return std::unexpected(std::string("OTLP JSON is missing resourceSpans"));

    ProjectLookup lookup(db);
    std::vector<MonitorTelemetrySpan> spans;
    for (Json const& entry : *resource_spans) {
        if (!entry.is_object()) continue;
        Json resource_attributes = Json::object();
        if (auto resource = entry.find("resource"); resource != entry.end() && resource->is_object())
            if (auto attrs = resource->find("attributes"); attrs != resource->end())
                otlp_read_attributes(*attrs, resource_attributes);
        Json const* scopes = nullptr;
        if (auto s = entry.find("scopeSpans"); s != entry.end())
            scopes = &*s;
        else if (auto legacy = entry.find("instrumentationLibrarySpans"); legacy != entry.end())
            scopes = &*legacy;
        if (!scopes || !scopes->is_array()) continue;
        for (Json const& scope : *scopes) {
            if (!scope.is_object()) continue;
            auto list = scope.find("spans");
            if (list == scope.end() || !list->is_array()) continue;
            for (Json const& s : *list) {
                if (!s.is_object()) continue;
                Json span_attributes = Json::object();
                if (auto attrs = s.find("attributes"); attrs != s.end()) otlp_read_attributes(*attrs, span_attributes);
                RawSpan raw;
                auto kind = s.find("kind");
                // A numeric kind is named as the protobuf walk names it, so one
                // service's spans read alike in either encoding.
                if (kind != s.end() && kind->is_number_integer())
                    raw.kind = span_kind_name(kind->get<std::int64_t>());
                else
                    raw.kind = otlp_text_of(kind != s.end() ? &*kind : nullptr, "internal");
                Json const* code = nullptr;
                if (auto status = s.find("status"); status != s.end() && status->is_object())
                    if (auto c = status->find("code"); c != status->end()) code = &*c;
                raw.status = otlp_text_of(code, "unset");
                raw.trace_id = otlp_id(s, "traceId");
                raw.span_id = otlp_id(s, "spanId");
                raw.parent_span_id = otlp_id(s, "parentSpanId");
                if (auto name = s.find("name"); name != s.end() && name->is_string()) raw.name = name->get<std::string>();
                raw.start_ns = otlp_nanos(s, "startTimeUnixNano");
                raw.end_ns = otlp_nanos(s, "endTimeUnixNano");
                if (auto span = lookup.normalize(raw, resource_attributes, span_attributes, received_at))
                    spans.push_back(std::move(*span));
            }
        }
    }
    return spans;
}

}  // namespace ravel::otlp
