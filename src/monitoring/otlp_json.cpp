/*
 * Turns an OTLP/JSON trace request into span records. parse_otlp_json walks resources, scopes and
 * spans, flattens each attribute list into a JSON object, fills a RawSpan and hands it to one
 * ProjectLookup per request, which ends in normalized_span. Only an unparsable body or a missing
 * resourceSpans array fails the request; malformed elements further down are skipped or fall back
 * to defaults. The normalising half does not depend on the encoding, so callers with spans from
 * another source can share it.
 */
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
        // Assignment, not insertion: the last of several entries with one key supplies the value.
        into[key->get<std::string>()] = json_any_value(*value);
    }
}

// Strings pass through unquoted and other values become their JSON text, so a numeric status code
// 2 arrives as "2", the form normalized_span compares with. The fallback applies only to a null
// pointer.
std::string otlp_text_of(Json const* value, std::string fallback) {
    if (!value) return fallback;
    if (value->is_string()) return value->get<std::string>();
    return dump_json(*value);
}

// A missing or non-string id becomes empty. For the trace or span id that makes normalized_span
// drop the span; an empty parent id is kept.
std::string otlp_id(Json const& span, char const* key) {
    auto it = span.find(key);
    return it != span.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Takes a decimal string or a JSON integer, and answers 0 for whatever it cannot use: "+15" gives
// 15, while "-1", "1.5" and a number beyond 64 bits give 0.
std::uint64_t otlp_nanos(Json const& span, char const* key) {
    auto it = span.find(key);
    if (it == span.end()) return 0;
    if (it->is_string()) {
        std::string_view text = it->get_ref<std::string const&>();
        if (text.starts_with('+')) text.remove_prefix(1);
        std::uint64_t value = 0;
        if (text.empty()) return 0;
        // from_chars stops at the first non-digit and still reports success, so without this check
        // "12ms" would read as 12.
        for (char c : text)
            if (c < '0' || c > '9') return 0;
        auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        return ec == std::errc() ? value : 0;
    }
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // A negative number becomes 0 here instead of wrapping to a huge unsigned time.
    if (it->is_number_integer()) return it->get<std::int64_t>() >= 0 ? it->get<std::uint64_t>() : 0;
    return 0;
}

// Reads an optional sign followed by digits only. "200" gives 200 and "-5" gives -5; absent text,
// "4xx", a lone sign and values outside the signed 64-bit range give 0.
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
    // The negative range reaches one further than the positive: 9223372036854775808 is accepted
    // with a minus sign and gives 0 without one.
    if (magnitude > kMax + (negative ? 1 : 0)) return 0;
    // The negation is done on the unsigned value, because negating the smallest signed value would
    // overflow.
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

// Borrows both maps and copies neither, so they must outlive it. Either pointer may be null, and a
// span value that is not an object counts as empty.
struct MergedAttributes {
    Json const* resource;
    Json const* span;

    // Looks in the span first, so a span attribute hides the resource one even when its value is
    // null. The result points into the borrowed map.
    Json const* find(std::string const& key) const {
        if (span && span->is_object())
            if (auto it = span->find(key); it != span->end()) return &*it;
        if (resource)
            if (auto it = resource->find(key); it != resource->end()) return &*it;
        return nullptr;
    }
    // Writes resource keys in their order, with span values substituted, then the keys only the
    // span has. Resource {"a":1,"b":2} and span {"b":3,"c":4} give {"a":1,"b":3,"c":4}.
    std::string dump() const {
        std::string out = "{";
        bool first = true;
        auto member = [&](std::string const& key, Json const& value) {
            if (!first) out += ',';
            first = false;
            // Dumping the key as a JSON string adds the quotes and escapes.
            out += dump_json(Json(key));
            out += ':';
            out += dump_json(value);
        };
        bool const has_span = span && span->is_object();
        if (resource)
            for (auto it = resource->begin(); it != resource->end(); ++it) {
                Json const* over = nullptr;
                if (has_span)
                    if (auto s = span->find(it.key()); s != span->end()) over = &*s;
                member(it.key(), over ? *over : it.value());
            }
        if (has_span)
            for (auto it = span->begin(); it != span->end(); ++it)
                if (!resource || resource->find(it.key()) == resource->end()) member(it.key(), it.value());
        return out + "}";
    }
};

// The order of keys is their priority. A null, array or object value does not end the search; the
// next key is tried.
std::optional<std::string> merged_string(MergedAttributes const& merged, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        Json const* v = merged.find(std::string(key));
        if (!v) continue;
        if (v->is_string()) return v->get<std::string>();
        if (v->is_number()) return dump_json(*v);
        if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
    }
    return std::nullopt;
}

std::string otlp_project_of(std::string const& service, std::vector<std::string> const& config_paths) {
    for (auto const& path : config_paths) {
        std::filesystem::path p(path);
        std::string name = p.filename().string();
        // A path ending in a slash has an empty filename, so the whole path is compared instead.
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
        // The merged attributes' view of the project keys, without merging:
        // a span attribute hides the resource attribute of the same key.
        bool named = false;
        // These keys and the accepted value types must stay the same as in normalized_span's
        // project lookup. Were this test to accept more, a span could reach the fallback there
        // without the configured paths loaded.
        for (char const* key : {"ravelthorn.project.path", "project.path"}) {
            auto in_span = span_attributes.find(key);
            Json const* value = nullptr;
            if (in_span != span_attributes.end())
                value = &*in_span;
            else if (auto in_resource = resource_attributes.find(key); in_resource != resource_attributes.end())
                value = &*in_resource;
            if (value && (value->is_string() || value->is_number() || value->is_boolean())) {
                named = true;
                break;
            }
        }
        if (!named) {
            auto listed = list_monitor_config_project_paths(db_);
            paths_ = listed ? std::move(*listed) : std::vector<std::string>{};
        }
    }
    static std::vector<std::string> const kNone;
    // The empty list stands in only when the span names its own project, in which case
    // normalized_span does not consult the paths.
    return normalized_span(raw, resource_attributes, span_attributes, paths_ ? *paths_ : kNone, received_at);
}

// Unwraps the first value key found, in the order listed, without converting it: {"intValue":"7"}
// gives the string "7". Arrays are unwrapped element by element, so values of {"intValue":"1"} and
// {"stringValue":"a"} give ["1","a"]. Anything else is returned as it came.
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

// Converts as merged_string does, but over a single map: numbers become their JSON text and
// booleans "true" or "false", while null, arrays and objects are passed over in favour of the next
// key.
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
    // The span's attributes laid over the resource's, read in place: a span
    // attribute replaces the resource one of the same key at its position.
    MergedAttributes const merged{resource_attributes.is_object() ? &resource_attributes : nullptr, &span_attributes};

    MonitorTelemetrySpan span;
    span.trace_id = raw.trace_id;
    span.span_id = raw.span_id;
    span.parent_span_id = raw.parent_span_id;
    span.service_name = merged_string(merged, {"service.name"}).value_or("unknown-service");
    auto project = merged_string(merged, {"ravelthorn.project.path", "project.path"});
    // A project named by the attributes is taken verbatim; matching by service name is only the
    // fallback.
    span.project_path = project ? *project : otlp_project_of(span.service_name, config_paths);
    span.environment =
        merged_string(merged, {"deployment.environment.name", "deployment.environment", "ravelthorn.environment"})
            .value_or("dev");
    // The first key with a usable value wins, so a gRPC status is stored here only when neither
    // HTTP key supplies one.
    span.http_status =
        otlp_http_status(merged_string(merged, {"http.response.status_code", "http.status_code", "rpc.grpc.status_code"}));
    // Start and end are cut to whole seconds, but the duration is taken from the nanoseconds: a
    // span from 1.9 s to 2.1 s starts at 1, finishes at 2 and lasts 200 ms.
    span.started_at = static_cast<std::int64_t>(raw.start_ns / 1'000'000'000);
    span.finished_at = static_cast<std::int64_t>(raw.end_ns / 1'000'000'000);
    // An end before the start, as when the end time is missing and reads 0, gives 0; the unsigned
    // subtraction would otherwise wrap.
    span.duration_ms = static_cast<std::int64_t>((raw.end_ns >= raw.start_ns ? raw.end_ns - raw.start_ns : 0) / 1'000'000);
    std::string status = to_lower_ascii(raw.status);
    // Error is tested first, so an HTTP status of 503 overrides a reported "1". Codes may be
    // numbers or names: "STATUS_CODE_ERROR" matches by its lower-case part. An HTTP 404 alone does
    // not make an error.
    if (status == "2" || status.find("error") != std::string::npos || span.http_status >= 500)
        span.status_code = "error";
    else if (status == "1" || status.find("ok") != std::string::npos)
        span.status_code = "ok";
    else
        span.status_code = "unset";
    span.operation_name = raw.name;
    span.span_kind = raw.kind;
    span.attributes_json = merged.dump();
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
        // Stays an empty object when the resource is missing or malformed; the spans below are
        // still read.
        Json resource_attributes = Json::object();
        if (auto resource = entry.find("resource"); resource != entry.end() && resource->is_object())
            if (auto attrs = resource->find("attributes"); attrs != resource->end())
                otlp_read_attributes(*attrs, resource_attributes);
        Json const* scopes = nullptr;
        // The older key is consulted only when scopeSpans is absent. A scopeSpans that is not an
        // array skips the entry rather than falling back.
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
                // Without a string name the RawSpan default "unnamed" stays.
                if (auto name = s.find("name"); name != s.end() && name->is_string()) raw.name = name->get<std::string>();
                raw.start_ns = otlp_nanos(s, "startTimeUnixNano");
                raw.end_ns = otlp_nanos(s, "endTimeUnixNano");
                // A span without a trace or span id yields nothing and is left out, without
                // failing the request.
                if (auto span = lookup.normalize(raw, resource_attributes, span_attributes, received_at))
                    spans.push_back(std::move(*span));
            }
        }
    }
    return spans;
}

}  // namespace ravel::otlp
