#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"
#include "json/token_tape.h"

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

// parse_json_fast reads text as parse_json does: the same value, or a
// failure with the same message.
void expect_read_as_checked(std::string const& text, SpareText* spare = nullptr) {
    auto const fast = parse_json_fast(text, spare);
    auto const checked = parse_json(text);
    ASSERT_EQ(fast.has_value(), checked.has_value());
    if (checked) {
        EXPECT_TRUE(same_value(*fast, *checked));
    } else {
        EXPECT_EQ(fast.error().message, checked.error().message);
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

// A long string is copied sixteen bytes at a time up to each escape: every
// kind of piece at every place within a block, and at the text's very end,
// reads as parse_json reads it, and a fault is told where the careful reading
// finds it.
TEST(ParseJsonFast, LongStringsReadAsParseJsonReadsThem) {
    std::vector<std::string> const pieces = {
        "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041", "\\u00e9", "\\u20AC",
        "\\ud83d\\ude00", "\\ud83d", "\\udc00x", "é", "日本", "😀", "\x7f", "\\u0000",
        // Faults.
        "\x01", "\x1f", "\xff", "\xc3", "\xc3(", "\xe2\x82", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc0\xaf",
        "\\x", "\\u12g4", "\\u12", "\\",
    };
    for (auto const& piece : pieces) {
        for (std::size_t at = 0; at < 18; ++at) {
            for (std::size_t after : {std::size_t{0}, std::size_t{5}, std::size_t{70}}) {
                std::string const body = std::string(at + 60, 'a') + piece + std::string(after, 'b');
                for (std::string const& text : {"[\"" + body + "\"]", "[\"" + body}) {
                    SCOPED_TRACE(text);
                    expect_read_as_checked(text);
                }
            }
        }
    }
}

TEST(TokenTape, AFaultInALongStringIsToldWhereItIs) {
    struct Case {
        std::string piece;
        char const* error;
    } const cases[] = {
        {"\xff", "invalid UTF-8 in string"},
        {"\xe2\x82z", "invalid UTF-8 in string"},
        {"\xed\xa0\x80", "invalid UTF-8 in string"},
        {"\x01", "control character in string"},
        {"\\x", "invalid escape"},
        {"\\ud83d", "unpaired surrogate"},
    };
    for (auto const& c : cases) {
        for (std::size_t at : {0, 7, 15, 16, 17, 100}) {
            SCOPED_TRACE(c.piece + " after " + std::to_string(at));
            std::string const text = "[\"" + std::string(at + 64, 'a') + c.piece + std::string(40, 'b') + "\"]";
            json::TokenTape tape;
            std::string error;
            ASSERT_FALSE(json::tokenize_json_line(tape, text, error));
            // The column of the piece (after the escape's letter for an
            // escape the careful reading finds wrong past its start).
            std::size_t column = 2 + at + 64 + 1;
            if (c.piece == "\\x") column += 1;
            if (c.piece == "\\ud83d") column += 6;
            EXPECT_EQ(error, std::string(c.error) + " at column " + std::to_string(column));
        }
    }
    // Unterminated, the text ending inside a block and at a block's end.
    for (std::size_t length : {64, 79, 80, 81}) {
        json::TokenTape tape;
        std::string error;
        std::string const text = "[\"" + std::string(length, 'a');
        ASSERT_FALSE(json::tokenize_json_line(tape, text, error));
        EXPECT_EQ(error, "EOF while parsing a string at column " + std::to_string(text.size() + 1));
    }
}

// A long text of a call takes the storage made ready for it, and the value
// is the one parse_json reads, whether the text fits the storage or not.
TEST(ParseJsonFast, ALongTextTakesTheStorageMadeReadyForIt) {
    auto call = [](std::size_t size, std::string fault = {}) {
        std::string text;
        while (text.size() < size) text += "\\\"quoted\\\" \\t é 日本 \\u00e9\\n";
        return R"({"id":1,"args":{"content":")" + text + fault + R"(","path":"/p"}})";
    };
    SpareText spare;
    auto same_as_checked = [&](std::string const& text) { expect_read_as_checked(text, &spare); };
    // Nothing ready yet: the size wanted is noted, and made ready after.
    same_as_checked(call(300'000));
    ASSERT_GE(spare.wanted, 300'000u);
    ready_spare_text(spare);
    EXPECT_EQ(spare.wanted, 0u);
    ASSERT_GE(spare.storage.capacity(), 300'000u);
    char const* const ready = spare.storage.data();
    // A smaller long text takes it.
    auto const taken = parse_json_fast(call(280'000), &spare);
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)["args"]["content"].get_ref<std::string const&>().data(), ready);
    EXPECT_TRUE(same_value(*taken, *parse_json(call(280'000))));
    ready_spare_text(spare);
    // A larger one does not, a faulty one is refused as parse_json refuses
    // it, a short one leaves the storage as it is.
    same_as_checked(call(400'000));
    ready_spare_text(spare);
    same_as_checked(call(300'000, "\xff"));
    same_as_checked(call(300'000, "\\ud83d"));
    ready_spare_text(spare);
    std::size_t const kept = spare.storage.capacity();
    same_as_checked(R"({"id":2,"args":{"content":"short"}})");
    ready_spare_text(spare);
    EXPECT_EQ(spare.storage.capacity(), kept);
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
        std::string(100, 'a') + "\xf0\x9f\x98" + std::string(100, 'b'),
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
