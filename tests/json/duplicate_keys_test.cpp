/*
 * Pins down two rules of parse_json: what becomes of repeated object keys under each mode, and how
 * deep arrays and objects may nest before the text is refused.
 */
#include <gtest/gtest.h>

#include "json/json.h"

namespace ravel {
namespace {

TEST(JsonDuplicateKeys, KeepAllKeepsEveryMemberAndCollapseKeepsTheLast) {
    auto kept = parse_json(R"({"a":1,"b":{"x":1,"x":[{"y":1,"y":2}]},"a":3})", DuplicateKeys::KeepAll);
    ASSERT_TRUE(kept);
    std::vector<std::string> keys;
    for (auto it = kept->begin(); it != kept->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "a"}));
    collapse_duplicate_keys(*kept);
    // The later value moves into the first key's place, at every depth: `a` becomes 3 but stays
    // ahead of `b`, and the inner `x` keeps its array, where `y` is 2.
    EXPECT_EQ(dump_json(*kept), R"({"a":3,"b":{"x":[{"y":2}]}})");

    // With no mode given, duplicates collapse during parsing.
    EXPECT_EQ(dump_json(*parse_json(R"({"a":1,"a":2})")), R"({"a":2})");
    auto refused = parse_json(R"({"a":1,"a":2})", DuplicateKeys::Reject);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "duplicate key `a`");
}

}  // namespace
}  // namespace ravel

TEST(ParseJson, RefusesDocumentsNestedTooDeeply) {
    struct Case {
        std::string text;
        bool accepted;
    };
    auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    std::vector<Case> const cases = {
        {nested(512, '[', ']'), true},
        {nested(513, '[', ']'), false},
        {nested(200000, '[', ']'), false},
        {std::string(100000, '['), false},
    };
    for (auto const& c : cases) {
        auto parsed = ravel::parse_json(c.text);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.size();
        // The 513-level text is exactly 1026 characters, so the message is compared just for the
        // 200000-level one. The unclosed text is only required to fail.
        if (!c.accepted && c.text.size() > 1026 && c.text.back() == ']')
            EXPECT_EQ(parsed.error().message, "JSON nested deeper than 512 levels");
    }
    std::string objects;
    // Objects count towards the same limit as arrays.
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    objects += "1" + std::string(100000, '}');
    auto parsed = ravel::parse_json(objects);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().message, "JSON nested deeper than 512 levels");
}
