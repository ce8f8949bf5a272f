#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "json/json.h"
#include "support/address_space_limit.h"

namespace ravel {
namespace {

// A request whose content is a long string, with what follows it.
std::string request_with(std::size_t content_bytes, std::string const& then) {
    return R"({"id":7,"cmd":"write_file_content","args":{"filePath":"/p","content":")" + std::string(content_bytes, 'a') +
           then;
}

std::string deep_array(std::size_t depth) { return std::string(depth, '[') + "1" + std::string(depth, ']'); }

// A request refused past a long string costs no more than a few times its
// size (nlohmann's reader and the tape kept through it took more than nine),
// and its refusal quotes a line's worth of it, with the same message, line and
// column as the checking parser's, and the id read before the fault.
TEST(LargeRequests, ARefusedRequestCostsAFewTimesItsSizeAndQuotesAnExcerpt) {
    constexpr std::size_t kContent = std::size_t{8} << 20;
    struct Case {
        char const* name;
        std::string then;
        char const* says;  ///< part of the message
    } const cases[] = {
        {"a byte that is not UTF-8 at the string's end", "\xff\"}}", "ill-formed UTF-8 byte"},
        {"a lone surrogate at the string's end", "\\ud83d\"}}", "surrogate"},
        {"a control character at the string's end", "\x01\"}}", "control character"},
        {"the string never closed", "", "missing closing quote"},
        {"a number too large after the string", "\",\"n\":1e400}}", "number overflow"},
        {"a missing comma after the string", "\" \"x\":1}}", "unexpected string literal"},
        {"nesting too deep after the string", "\",\"deep\":" + deep_array(600) + "}}", "nested deeper than 512 levels"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        std::string const text = request_with(kContent, c.then);
        auto const end = test::run_within_address_space(3 * text.size(), [&] {
            MemberBeforeFault id{"id", std::nullopt};
            auto const read = parse_json_fast(text, nullptr, &id);
            if (read) throw std::runtime_error("the request was read");
            if (read.error().message.size() > 400) throw std::runtime_error("the refusal quotes the whole string");
            if (!id.value || *id.value != 7) throw std::runtime_error("the id was not read");
        });
        ASSERT_TRUE(end);
        EXPECT_EQ(end->signal, 0);
        EXPECT_EQ(end->exit_code, 0);
        // The same refusal as the checking parser's, told alike whatever the
        // string's length past the few kilobytes read again.
        std::string const shorter = request_with(std::size_t{64} << 10, c.then);
        auto const fast = parse_json_fast(shorter);
        auto const checked = parse_json(shorter);
        ASSERT_FALSE(fast);
        ASSERT_FALSE(checked);
        EXPECT_NE(fast.error().message.find(c.says), std::string::npos) << fast.error().message;
        EXPECT_EQ(fast.error().message, checked.error().message);
        EXPECT_EQ(fast.error().line, checked.error().line);
        EXPECT_EQ(fast.error().column, checked.error().column);
    }
}

TEST(LargeRequests, TheExcerptKeepsTheStringsFirstAndLastBytes) {
    std::string const text = "[\"" + std::string(5000, 'a') + "é" + std::string(5000, 'b') + "\xff\"]";
    for (auto const& read : {parse_json_fast(text), parse_json(text)}) {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message,
                  "[json.exception.parse_error.101] parse error at line 1, column 10005: syntax error while parsing "
                  "value - invalid string: ill-formed UTF-8 byte; last read: '\"" +
                      std::string(39, 'a') + "…" + std::string(39, 'b') + "\xff'");
        EXPECT_EQ(read.error().column, 10004u);
    }
}

// An emoji as an ensure-ascii writer escapes it is read on the tape: a long
// text of them takes the storage made ready for it.
TEST(LargeRequests, SurrogatePairsAreReadOnTheTape) {
    std::string content;
    while (content.size() < 400'000) content += "\\ud83d\\ude00 \\uD83D\\uDE80 x";
    std::string const text = R"({"id":1,"args":{"content":")" + content + R"("}})";
    SpareText spare;
    spare.wanted = text.size();
    ready_spare_text(spare);
    char const* const ready = spare.storage.data();
    auto const read = parse_json_fast(text, &spare);
    ASSERT_TRUE(read);
    auto const& got = (*read)["args"]["content"].get_ref<std::string const&>();
    EXPECT_EQ(got.data(), ready);
    EXPECT_EQ(got, (*parse_json(text))["args"]["content"].get_ref<std::string const&>());
    EXPECT_TRUE(got.starts_with("😀 🚀 x"));
}

// The keys of an object are checked in time linear in their number: an
// object of many keys, with a key repeated or not, is read in a moment
// (checked one against every other, 300,000 keys took minutes).
TEST(LargeRequests, AnObjectOfManyKeysIsReadInAMoment) {
    constexpr int kKeys = 300'000;
    for (bool repeat : {false, true}) {
        SCOPED_TRACE(repeat ? "a key repeated" : "no key repeated");
        std::string text = "{\"args\":{";
        for (int i = 0; i < kKeys; ++i) text += "\"key-" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        text += repeat ? "\"key-0\":\"last\"}}" : "\"end\":0}}";
        auto const began = std::chrono::steady_clock::now();
        auto const read = parse_json_fast(text);
        auto const took = std::chrono::steady_clock::now() - began;
        ASSERT_TRUE(read);
        EXPECT_LT(took, std::chrono::seconds(10));
        Json const& args = (*read)["args"];
        EXPECT_EQ(args.size(), repeat ? std::size_t{kKeys} : std::size_t{kKeys} + 1);
        EXPECT_EQ(args.begin().key(), "key-0");
        EXPECT_EQ(*args.begin(), repeat ? Json("last") : Json(0));
        EXPECT_EQ(args["key-299999"], 299'999);
    }
}

// The id of a refused request where its outermost object held it whole
// before the fault.
TEST(LargeRequests, ARefusedRequestGivesTheIdReadBeforeItsFault) {
    struct Case {
        std::string text;
        std::optional<Json> id;
    } const cases[] = {
        {R"({"id":"a-1","args":)" + deep_array(600) + "}", Json("a-1")},
        {R"({"id":3,"cmd":"x","args":{"content":"ok \ud83d"}})", Json(3)},
        {R"({"id":{"n":[1,2]},"args":{"n":1e400}})", Json{{"n", Json::array({1, 2})}}},
        {R"({"id":1,"id":2,"args":[1,]})", Json(2)},
        {R"({"id":4 "cmd":"x"})", Json(4)},
        {R"({"args":[1,],"id":5})", std::nullopt},
        {R"({"id":"unterminated)", std::nullopt},
        {R"({"id":[1,2,})", std::nullopt},
        {R"({"args":{"id":6,"x":tru}})", std::nullopt},
        {R"([{"id":7},x])", std::nullopt},
        // The id's value counts only once a delimiter follows it: a number
        // the text ends in or runs on from may be another id cut short.
        {R"({"id":4)", std::nullopt},
        {R"({"id":40143,"cmd":)", Json(40143)},
        {R"({"id":00,"cmd":"x"})", std::nullopt},
        {R"({"id":7 ,)", Json(7)},
        {"{\"id\":7\t", Json(7)},
        {R"({"id":7}garbage)", Json(7)},
        {R"({"id":"ab)", std::nullopt},
        {R"({"id":"ab")", std::nullopt},
        {R"({"id":"ab"x)", std::nullopt},
        {R"({"id":1e)", std::nullopt},
        {R"({"id":1e5)", std::nullopt},
        {R"({"id":-)", std::nullopt},
        {R"({"id":-12,"cmd":)", Json(-12)},
        {R"({"id":-12)", std::nullopt},
        {R"({"id":true)", std::nullopt},
        {R"({"id":nul)", std::nullopt},
        {R"({"id":null,"cmd":)", Json(nullptr)},
        {R"({"id":12.5x)", std::nullopt},
        {R"({"id":[1,2])", std::nullopt},
        {R"({"id":{"n":1})", std::nullopt},
        {R"({"id":{"n":1} )", Json{{"n", 1}}},
        {R"({"id":3,"id":4)", Json(3)},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        MemberBeforeFault id{"id", std::nullopt};
        auto const read = parse_json_fast(c.text, nullptr, &id);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, parse_json(c.text).error().message);
        EXPECT_EQ(id.value, c.id);
    }
}

}  // namespace
}  // namespace ravel
