#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"

namespace ravel {
namespace {

// Equal values of equal types (1, 1u and 1.0 compare equal as Json), members
// in the same order.
bool same_value(Json const& a, Json const& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
    case Json::value_t::array:
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same_value(a[i], b[i])) return false;
        return true;
    case Json::value_t::object: {
        if (a.size() != b.size()) return false;
        for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
            if (x.key() != y.key() || !same_value(x.value(), y.value())) return false;
        return true;
    }
    case Json::value_t::number_float: {
        double const x = a.get<double>(), y = b.get<double>();
        return x == y && std::signbit(x) == std::signbit(y);
    }
    default: return a == b;
    }
}

std::string nested(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

TEST(ParseJsonFast, ReadsWhatParseJsonReadsAndRefusesWhatItRefuses) {
    std::vector<std::string> const texts = {
        // Requests as the front end sends them.
        R"({"id":1,"cmd":"write_file_content","args":{"filePath":"/tmp/a.txt","content":"x\ny"}})",
        R"({"cmd":"get_git_changes","args":{"projectPath":"/home/u/p"},"id":"a-1"})",
        // Escapes, paired and unpaired surrogates, text beyond ASCII.
        R"(["\"\\\/\b\f\n\r\t", "\u0041\u00e9\u20AC", "\u0000", "a\u001fb"])",
        R"(["\ud83d\ude00", "\uD83D\uDE00", "x\\ud83d"])",
        R"(["\ud83d"])",
        R"(["\ud83dx"])",
        R"(["\udc00"])",
        R"(["\ud83d\u0041"])",
        "[\"é€😀 日本\"]",
        "[\"\xff\"]",
        "[\"\xc0\xaf\"]",
        "[\"\xed\xa0\x80\"]",
        "[\"\xf4\x90\x80\x80\"]",
        "[\"\xe2\x82\"]",
        std::string("[\"a\0b\"]", 7),
        "[\"a\x01\"]",
        R"(["\x"])",
        R"(["\u12g4"])",
        R"(["unterminated)",
        // Numbers, big and small.
        "[0, -0, 1.0, -1.5e-3, 1E5, 2e+2, 0.1, 5e-324, 1e-400]",
        "[18446744073709551615, 18446744073709551616, -9223372036854775808, -9223372036854775809]",
        "[123456789012345678901234567890, -0.0, 1.7976931348623157e308]",
        "[1e400]",
        "[01]",
        "[1.]",
        "[.5]",
        "[+1]",
        "[-]",
        "[1e]",
        // Repeated keys: the last value at the first one's place.
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"x":1,"x":2},"b":[{"y":1,"y":{"z":1}}],"a":[1]})",
        // Nesting up to the limit and past it.
        nested(128),
        nested(129),
        nested(512),
        nested(513),
        // Space, a byte-order mark, and what may not follow a value.
        " \t\r\n{\"a\" : [ 1 , 2 ] }\n ",
        "\xEF\xBB\xBF{}",
        "\xEF\xBB{}",
        "{} x",
        "{}{}",
        "",
        "   ",
        "tru",
        "nul",
        "[1,]",
        R"({"a" 1})",
        R"({"a":1,})",
        R"({a:1})",
        "{'a':1}",
        "[1] // comment",
    };
    for (auto const& text : texts) {
        auto const fast = parse_json_fast(text);
        auto const checked = parse_json(text);
        ASSERT_EQ(fast.has_value(), checked.has_value()) << text;
        if (checked) {
            EXPECT_TRUE(same_value(*fast, *checked)) << text << "\n" << dump_json(*fast) << "\n" << dump_json(*checked);
        } else {
            EXPECT_EQ(fast.error().message, checked.error().message) << text;
            EXPECT_EQ(fast.error().line, checked.error().line) << text;
            EXPECT_EQ(fast.error().column, checked.error().column) << text;
        }
    }
}

TEST(DumpJsonStrict, WritesNlohmannsBytesOrNothingForTextThatIsNotUtf8) {
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    controls += "\x7f/\"\\";
    std::vector<Json> values = {
        nullptr,
        true,
        false,
        0,
        -1,
        std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::uint64_t>::max(),
        Json(0.0),
        Json(-0.0),
        1.0,
        0.1,
        -1.5e-3,
        1e21,
        1e-7,
        123456.789,
        5e-324,
        1.7976931348623157e308,
        std::nan(""),
        std::numeric_limits<double>::infinity(),
        controls,
        "é€😀 日本",
        Json::array(),
        Json::object(),
        Json::parse(R"({"k\n\"y":[1,{"":null,"b":[[]]}],"z":{}})"),
        Json{{"path", "a/b"}, {"list", Json::array({1, "two", 3.5, nullptr, Json::object()})}},
    };
    // Each character that needs an escape at every place within eight bytes,
    // in long runs of plain text.
    for (char special : {'"', '\\', '\n', '\x01', '\x1f'})
        for (std::size_t at = 0; at < 17; ++at)
            values.push_back(std::string(at, 'a') + special + std::string(20, 'b') + "é" + special);
    for (auto const& v : values) {
        auto const ours = dump_json_strict(v);
        ASSERT_TRUE(ours) << v.dump();
        EXPECT_EQ(*ours, v.dump(-1, ' ', false, Json::error_handler_t::strict));
        EXPECT_EQ(dump_json(v), *ours);
    }
    // Text that is not UTF-8, in a value, a key, or deep inside: nlohmann's
    // strict serialiser throws, and the lossy form is its replacing one.
    std::vector<Json> const not_utf8 = {
        "\xff",
        "ok \xe2\x82",
        "\xed\xa0\x80",
        Json{{"a\xc0", 1}},
        Json::array({1, Json{{"b", Json::array({"\xf8"})}}}),
    };
    for (auto const& v : not_utf8) {
        EXPECT_FALSE(dump_json_strict(v)) << v.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_THROW((void)v.dump(-1, ' ', false, Json::error_handler_t::strict), Json::type_error);
        EXPECT_EQ(dump_json(v), v.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
}

}  // namespace
}  // namespace ravel
