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
    EXPECT_EQ(dump_json(*kept), R"({"a":3,"b":{"x":[{"y":2}]}})");

    EXPECT_EQ(dump_json(*parse_json(R"({"a":1,"a":2})")), R"({"a":2})");
    auto refused = parse_json(R"({"a":1,"a":2})", DuplicateKeys::Reject);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "duplicate key `a`");
}

}  // namespace
}  // namespace ravel
