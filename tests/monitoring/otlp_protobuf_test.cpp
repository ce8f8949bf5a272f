/*
 * Checks the protobuf reader on hand-written bytes, from single varints and the splitting of a
 * message into fields up to the conversion of an attribute value to JSON. Malformed input has to
 * come back as an error with a fixed text.
 */
#include "monitoring/otlp_protobuf.h"

#include <gtest/gtest.h>

namespace ravel::otlp {
namespace {

TEST(WireFormat, VarintsAndTruncatedFields) {
    // Nine bytes carry 7 bits each, 63 in all, and a tenth byte of 1 sets bit 63. One byte more is
    // too long.
    std::string const nine_ff(9, '\xff');
    struct Case {
        std::string bytes;
        std::string error;  // empty: the fields split
    } const cases[] = {
        {nine_ff + '\x01', ""},
        {nine_ff + '\xff' + '\x01', "protobuf varint is too long"},
        {"\x08", "truncated protobuf varint"},
        {"\x09\x01\x02", "truncated protobuf fixed64"},
        {"\x0a\x05\x01", "truncated protobuf bytes"},
        {"\x0d\x01", "truncated protobuf fixed32"},
        {"\x0c", "unsupported protobuf wire type 4"},
    };
    for (auto const& c : cases) {
        // Inputs of ten bytes or more are bare varints for read_varint; shorter ones are messages
        // for wire_fields.
        auto fields = c.bytes.size() >= 10 ? std::expected<std::vector<WireField>, std::string>() : wire_fields(c.bytes);
        if (c.bytes.size() >= 10) {
            std::size_t pos = 0;
            auto v = read_varint(c.bytes, pos);
            if (c.error.empty()) {
                ASSERT_TRUE(v);
                EXPECT_EQ(*v >> 63, 1u);
            } else {
                EXPECT_EQ(v.error(), c.error);
            }
            continue;
        }
        ASSERT_FALSE(fields) << c.error;
        EXPECT_EQ(fields.error(), c.error);
    }
}

TEST(WireFormat, AnyValuesTakeTheirFirstField) {
    // A 64-bit integer becomes a decimal string, bytes become hex, and an empty message becomes
    // null. Explicit lengths keep zero bytes in the literals.
    struct Case {
        std::string bytes;
        Json want;
    } const cases[] = {
        {"", Json()},
        {std::string("\x0a\x02hi", 4), Json("hi")},
        {"\x10\x05", Json(true)},
        {std::string("\x18\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11), Json("-1")},
        {std::string("\x3a\x02\x0a\xff", 4), Json("0aff")},
        {std::string("\x2a\x00", 2), Json()},
        {std::string("\x15\x07\x00\x00\x00", 5), Json(7)},
    };
    for (auto const& c : cases) {
        auto v = proto_any_value(c.bytes);
        ASSERT_TRUE(v);
        EXPECT_EQ(*v, c.want) << c.want.dump();
    }
}

}  // namespace
}  // namespace ravel::otlp
