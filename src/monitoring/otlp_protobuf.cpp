/*
 * Decodes a binary OTLP trace request by walking the protobuf wire format directly. wire_fields
 * splits one message into its fields, and each level picks the numbers it knows and splits their
 * bytes again, from request through resource and scope to span and attribute. Finished RawSpans go
 * through the same ProjectLookup as the JSON form. Known numbers with an unexpected wire kind are
 * ignored, but a malformed message on the path fails the whole request, including spans already
 * decoded.
 */
#include "monitoring/otlp_protobuf.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "core/text.h"
#include "monitoring/otlp_json.h"

namespace ravel::otlp {

namespace {

// Goes from the last byte to the first, so the result does not depend on the host's byte order: 01
// 02 00 00 gives 513. The cast to unsigned char keeps bytes above 0x7F from being sign-extended.
std::uint64_t little_endian(std::string_view bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = bytes.size(); i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
    return value;
}

// Inserts the KeyValue into an attribute map; a KeyValue without a key is dropped.
std::expected<void, std::string> read_key_value(std::string_view bytes, Json& into) {
    auto fields = wire_fields(bytes);
    if (!fields) return std::unexpected(fields.error());
    std::optional<std::string> key;
    Json value;
    for (auto const& f : *fields) {
        if (f.kind != WireField::Kind::Bytes) continue;
        if (f.number == 1) {
            key = utf8_lossy(f.bytes);
        } else if (f.number == 2) {
            auto v = proto_any_value(f.bytes);
            if (!v) return std::unexpected(v.error());
            value = std::move(*v);
        }
    }
    // Inserting after the loop lets key and value arrive in either order. A key without a value is
    // stored as null, and a repeated key overwrites the earlier value.
    if (key) into[*key] = std::move(value);
    return {};
}

// Gathers all fields before normalising, since attributes may stand anywhere among them. The
// resource attributes must already be complete, as they are merged into the span here.
std::expected<void, std::string> read_span(std::string_view bytes, Json const& resource_attributes,
                                           ProjectLookup& lookup, std::int64_t received_at,
                                           std::vector<MonitorTelemetrySpan>& out) {
    auto fields = wire_fields(bytes);
    if (!fields) return std::unexpected(fields.error());
    RawSpan raw;
    Json attributes = Json::object();
    for (auto const& f : *fields) {
        using K = WireField::Kind;
        switch (f.number) {
            case 1: if (f.kind == K::Bytes) raw.trace_id = hex(f.bytes); break;
            case 2: if (f.kind == K::Bytes) raw.span_id = hex(f.bytes); break;
            case 4: if (f.kind == K::Bytes) raw.parent_span_id = hex(f.bytes); break;
            case 5: if (f.kind == K::Bytes) raw.name = utf8_lossy(f.bytes); break;
            case 6: if (f.kind == K::Varint) raw.kind = span_kind_name(static_cast<std::int64_t>(f.value)); break;
            case 7: if (f.kind == K::Fixed64) raw.start_ns = f.value; break;
            case 8: if (f.kind == K::Fixed64) raw.end_ns = f.value; break;
            case 9:
                if (f.kind == K::Bytes) {
                    if (auto r = read_key_value(f.bytes, attributes); !r) return r;
                }
                break;
            case 15:
                if (f.kind == K::Bytes) {
                    auto status = wire_fields(f.bytes);
                    if (!status) return std::unexpected(status.error());
                    // The numeric code is kept as text, so 2 becomes "2", which normalized_span
                    // reads as an error. Without this field the RawSpan default "unset" stays.
                    for (auto const& s : *status)
                        if (s.number == 3 && s.kind == K::Varint) raw.status = std::to_string(s.value);
                }
                break;
            default: break;
        }
    }
    if (auto span = lookup.normalize(raw, resource_attributes, attributes, received_at)) out.push_back(std::move(*span));
    return {};
}

}  // namespace

// Joins groups of 7 bits, lowest first, until a byte without the high bit: AC 02 gives 44 + (2 <<
// 7) = 300. pos moves past each byte consumed, also when the read then fails.
std::expected<std::uint64_t, std::string> read_varint(std::string_view buffer, std::size_t& pos) {
    std::uint64_t value = 0;
    for (int k = 0; k < 10; ++k) {
        if (pos >= buffer.size()) return std::unexpected(std::string("truncated protobuf varint"));
        auto const byte = static_cast<unsigned char>(buffer[pos++]);
        // Nine bytes have filled 63 bits, so the tenth adds only its lowest bit. A continuation
        // bit here would mean an eleventh byte, which a 64-bit value cannot need.
        if (k == 9) {
            value |= static_cast<std::uint64_t>(byte & 1) << 63;
            if (byte & 0x80) return std::unexpected(std::string("protobuf varint is too long"));
            return value;
        }
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * k);
        if (!(byte & 0x80)) return value;
    }
    return value;
}

// Lists the fields in wire order, repeats included, and leaves their meaning to the caller. An
// empty buffer gives an empty list; one bad field fails the whole message.
std::expected<std::vector<WireField>, std::string> wire_fields(std::string_view buffer) {
    std::vector<WireField> out;
    std::size_t pos = 0;
    while (pos < buffer.size()) {
        auto tag = read_varint(buffer, pos);
        if (!tag) return std::unexpected(tag.error());
        WireField f;
        // The tag holds the field number above three bits of wire type: 0x0A is field 1 with type
        // 2.
        f.number = static_cast<std::uint32_t>(*tag >> 3);
        unsigned const type = static_cast<unsigned>(*tag & 7);
        switch (type) {
            case 0: {
                auto v = read_varint(buffer, pos);
                if (!v) return std::unexpected(v.error());
                f.kind = WireField::Kind::Varint;
                f.value = *v;
                break;
            }
            case 1:
                // pos never passes the end of the buffer, so this subtraction cannot wrap.
                if (buffer.size() - pos < 8) return std::unexpected(std::string("truncated protobuf fixed64"));
                f.kind = WireField::Kind::Fixed64;
                f.value = little_endian(buffer.substr(pos, 8));
                pos += 8;
                break;
            case 2: {
                auto length = read_varint(buffer, pos);
                if (!length) return std::unexpected(length.error());
                // Compared with the bytes left rather than as pos plus length, which could
                // overflow for a huge claimed length.
                if (*length > buffer.size() - pos) return std::unexpected(std::string("truncated protobuf bytes"));
                f.kind = WireField::Kind::Bytes;
                f.bytes = buffer.substr(pos, static_cast<std::size_t>(*length));
                pos += static_cast<std::size_t>(*length);
                break;
            }
            case 5:
                if (buffer.size() - pos < 4) return std::unexpected(std::string("truncated protobuf fixed32"));
                f.kind = WireField::Kind::Fixed32;
                f.value = little_endian(buffer.substr(pos, 4));
                pos += 4;
                break;
            // The size of such a field is not known here, so there is no way to step over it to
            // the next tag.
            default: return std::unexpected(fmt::format("unsupported protobuf wire type {}", type));
        }
        out.push_back(f);
    }
    return out;
}

// The first field alone decides the result; an empty message gives null.
std::expected<Json, std::string> proto_any_value(std::string_view bytes) {
    auto fields = wire_fields(bytes);
    if (!fields) return std::unexpected(fields.error());
    if (fields->empty()) return Json();
    WireField const& f = fields->front();
    using K = WireField::Kind;
    if (f.number == 1 && f.kind == K::Bytes) return Json(utf8_lossy(f.bytes));
    if (f.number == 2 && f.kind == K::Varint) return Json(f.value != 0);
    // Integers become decimal strings, the form OTLP/JSON uses for 64-bit integers, so both
    // encodings store the same text. The cast restores the sign: a varint with all 64 bits set
    // gives "-1".
    if (f.number == 3 && f.kind == K::Varint) return Json(std::to_string(static_cast<std::int64_t>(f.value)));
    if (f.number == 4 && f.kind == K::Fixed64) {
        double const d = std::bit_cast<double>(f.value);
        // JSON has no notation for NaN or infinity, so they become null.
        return std::isfinite(d) ? Json(d) : Json();
    }
    if (f.number == 7 && f.kind == K::Bytes) return Json(hex(f.bytes));
    if (f.kind == K::Fixed32) return Json(static_cast<std::uint32_t>(f.value));
    return Json();
}

// Gives two lower-case digits for each byte, so a 16-byte trace id becomes 32 characters and empty
// input stays empty.
std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // char may be signed; without the cast a byte such as 0xAF could index outside the digit
        // table.
        auto const b = static_cast<unsigned char>(c);
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

// An empty body is a request without fields and gives an empty list, not an error.
std::expected<std::vector<MonitorTelemetrySpan>, std::string> parse_otlp_protobuf(std::string_view body,
                                                                                 Database& db,
                                                                                 std::int64_t received_at) {
    auto request = wire_fields(body);
    if (!request) return std::unexpected(request.error());
    ProjectLookup lookup(db);
    std::vector<MonitorTelemetrySpan> spans;
    for (auto const& rs : *request) {
        if (rs.number != 1 || rs.kind != WireField::Kind::Bytes) continue;
        auto entry = wire_fields(rs.bytes);
        if (!entry) return std::unexpected(entry.error());
        Json resource_attributes = Json::object();
        bool resource_read = false;
        // The resource is read in a pass of its own because protobuf does not fix the order of
        // fields: spans may precede it, yet they need its attributes. Only the first resource
        // field counts.
        for (auto const& f : *entry) {
            if (f.number != 1 || f.kind != WireField::Kind::Bytes || resource_read) continue;
            resource_read = true;
            auto resource = wire_fields(f.bytes);
            if (!resource) return std::unexpected(resource.error());
            for (auto const& a : *resource)
                if (a.number == 1 && a.kind == WireField::Kind::Bytes)
                    if (auto r = read_key_value(a.bytes, resource_attributes); !r) return std::unexpected(r.error());
        }
        // Second pass: the resource attributes are now complete and shared by all scopes of this
        // entry.
        for (auto const& f : *entry) {
            if (f.number != 2 || f.kind != WireField::Kind::Bytes) continue;
            auto scope = wire_fields(f.bytes);
            if (!scope) return std::unexpected(scope.error());
            for (auto const& s : *scope)
                if (s.number == 2 && s.kind == WireField::Kind::Bytes)
                    if (auto r = read_span(s.bytes, resource_attributes, lookup, received_at, spans); !r)
                        return std::unexpected(r.error());
        }
    }
    return spans;
}

}  // namespace ravel::otlp
