/*
 * Checks the canonical JSON form from both sides: canonicalize writes it, and check_canonical_text
 * accepts that one spelling and refuses the variants tried here. A value thus has a single text,
 * so the text itself can be hashed or authenticated. Refusals carry kClosedSchemaMessage.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/json.h"
#include "task_sync/canonical_json.h"

namespace ravel::task_sync {
namespace {

TEST(CanonicalJson, RendersSortedCompactText) {
    Json o = Json::object();
    o["b"] = json_u64(1);
    o["a"] = json_u64(2);
    EXPECT_EQ(*canonicalize(o), R"({"a":2,"b":1})");

    Json keys = Json::object();
    // Keys sort by byte, not by alphabet: 'B' (0x42) comes before 'a' (0x61), a prefix before the
    // longer key, and UTF-8 lead bytes after ASCII.
    for (auto k : {"a", "B", "ab", "\xc3\xa9"}) keys[k] = nullptr;
    EXPECT_EQ(*canonicalize(keys), "{\"B\":null,\"a\":null,\"ab\":null,\"\xc3\xa9\":null}");

    Json s = std::string("\t\x1f/\x7f\xc3\xa9");
    EXPECT_EQ(*canonicalize(s), "\"\\t\\u001f/\x7f\xc3\xa9\"");

    EXPECT_EQ(*canonicalize(json_u64(kMaxUint53)), "9007199254740991");
    EXPECT_EQ(*canonicalize(json_u64(0)), "0");
}

TEST(CanonicalJson, RefusesNumbersOutsideTheForm) {
    // 1.0 and 100.0 are whole numbers but held as floating point, and that is enough to refuse
    // them.
    for (auto v : {json_u64(kMaxUint53 + 1), Json(-1), Json(1.0), Json(100.0)})
        EXPECT_EQ(canonicalize(v).error(), kClosedSchemaMessage) << v.dump();
    EXPECT_EQ(canonicalize(Json::array({json_u64(1), Json(-1)})).error(), kClosedSchemaMessage);
    EXPECT_FALSE(canonicalize(Json(std::string("\xff"))));
}

TEST(CanonicalJson, TextCheck) {
    struct Case {
        std::string text;
        bool ok;
    };
    Case const cases[] = {
        {R"({"a":2,"b":1})", true},
        {R"({"b":1,"a":2})", false},
        {"{}", true},
        {"[]", true},
        {"{ }", false},
        {"[ ]", false},
        {R"({"a":[],"z":{"a":null,"b":true}})", true},
        {R"({"z":{"b":true,"a":null},"a":[]})", false},
        {R"({"a":1,"a":1})", false},
        {R"({"a":1})"
         "\n",
         false},
        {"\xef\xbb\xbf{}", false},
        {"\"\xff\"", false},
        {"1 2", false},
        {"9007199254740992", false},
        {"-0", false},
        {"-1", false},
        {"1.0", false},
        {"1e2", false},
        {"01", false},
        {R"("\/")", false},
        {R"("\u0041")", false},
        {R"("\u00e9")", false},
        {R"("\u001F")", false},
        {R"("\u001f")", true},
        {R"("\ud83d\ude00")", false},
        {"\"\xf0\x9f\x98\x80\"", true},
    };
    for (auto const& c : cases) {
        auto r = check_canonical_text(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << c.text;
        if (!c.ok) { EXPECT_EQ(r.error(), kClosedSchemaMessage); }
    }
}

TEST(CanonicalJson, SizeLimitComesFirst) {
    // A canonical string of exactly the limit passes; one byte more fails.
    std::string body(196568 - 2, 'x');
    // 196566 letters plus two quotes make 196568 bytes.
    EXPECT_TRUE(check_canonical_text("\"" + body + "\""));
    EXPECT_FALSE(check_canonical_text("\"" + body + "x\""));
}

}  // namespace
}  // namespace ravel::task_sync
