// OTLP/HTTP protobuf trace exports turned into the spans the trace receiver
// stores: a small reader of the protobuf wire format, with no schema, that
// picks out the few fields a span needs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "storage/monitor_telemetry.h"

namespace ravel {

class Database;

namespace otlp {

/// One field of a protobuf message.
struct WireField {
    std::uint32_t number = 0;
    enum class Kind { Varint, Fixed64, Bytes, Fixed32 } kind = Kind::Varint;
    std::uint64_t value = 0;  ///< varint, fixed64 or fixed32
    std::string_view bytes;   ///< length-delimited: a view into the buffer
};

/// A varint at pos (advanced past it): "truncated protobuf varint" or
/// "protobuf varint is too long".
std::expected<std::uint64_t, std::string> read_varint(std::string_view buffer, std::size_t& pos);
/// The fields of one message in buffer order.
std::expected<std::vector<WireField>, std::string> wire_fields(std::string_view buffer);
/// The plain value of a protobuf AnyValue.
std::expected<Json, std::string> proto_any_value(std::string_view bytes);
/// Lower-case hex, two digits per byte.
std::string hex(std::string_view bytes);

/// The spans of a protobuf ExportTraceServiceRequest in request order.
std::expected<std::vector<MonitorTelemetrySpan>, std::string> parse_otlp_protobuf(std::string_view body,
                                                                                 Database& db,
                                                                                 std::int64_t received_at);

}  // namespace otlp
}  // namespace ravel
