/*
 * Checks how read<T> turns a Json value into a C++ type, and the exact error text it gives when
 * the value does not fit. Scalars, containers, an enum and a record go through the helper
 * error_of, which folds success and failure into one string so that tables can compare them. The
 * enum and the record are described by the specialisations below, and the last test covers
 * repeated keys in parse_json.
 */
#include <gtest/gtest.h>

#include "json/read.h"
#include "json/record.h"

namespace ravel::json {
namespace {

enum class Tier { Safe, Power, None };
struct Admission {
    std::string project_id;
    Tier tier = Tier::Safe;
};

}  // namespace

// The unnamed namespace is closed before this because a specialisation must stand in a namespace
// that encloses its template. The names follow the order of Tier's enumerators, so a change to one
// list needs the same change to the other.
template <>
struct EnumSpec<Tier> {
    static constexpr std::string_view name = "PrivilegeTier";
    static constexpr std::string_view names[] = {"safe", "power", "none"};
};
template <>
struct RecordSpec<Admission> {
    static constexpr std::string_view name = "ProjectAdmission";
    static constexpr FieldSpec fields[] = {
        required<&Admission::project_id>("projectId"),
        optional<&Admission::tier>("tier"),
    };
};

namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON.
Json j(char const* text) { return *parse_json(text); }

template <class T>
std::string error_of(char const* text) {
    auto r = read<T>(j(text));
    return r ? std::string("<ok>") : r.error();
}

TEST(JsonRead, ScalarMessages) {
    struct Case {
        char const* input;
        std::string want;
    };
    // The type is judged before the range: 2.0 is whole but still refused as floating point, while
    // 4294967296, one past the largest u32, is an integer of the wrong value.
    Case const u32_cases[] = {
        {"13.5", "invalid type: floating point `13.5`, expected u32"},
        {"-1", "invalid value: integer `-1`, expected u32"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32"},
        {"2.0", "invalid type: floating point `2.0`, expected u32"},
        {"1e20", "invalid type: floating point `100000000000000000000.0`, expected u32"},
        {"\"7\"", "invalid type: string \"7\", expected u32"},
        {"null", "invalid type: null, expected u32"},
        {"true", "invalid type: boolean `true`, expected u32"},
        {"[]", "invalid type: sequence, expected u32"},
        {"{}", "invalid type: map, expected u32"},
        {"4294967295", "<ok>"},
    };
    for (auto const& c : u32_cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(error_of<std::uint32_t>(c.input), c.want);
    }
    EXPECT_EQ(error_of<std::string>("5"), "invalid type: integer `5`, expected a string");
    EXPECT_EQ(error_of<bool>("\"x\\n\""), "invalid type: string \"x\\n\", expected a boolean");
    EXPECT_EQ(error_of<double>("\"x\""), "invalid type: string \"x\", expected f64");
    EXPECT_EQ(error_of<std::vector<std::string>>("{}"), "invalid type: map, expected a sequence");
    using StringMap = std::map<std::string, std::string>;
    EXPECT_EQ(error_of<StringMap>("[]"), "invalid type: sequence, expected a map");
    EXPECT_EQ(error_of<std::optional<std::string>>("null"), "<ok>");
    EXPECT_EQ(*read<std::uint64_t>(j("5000000000")), 5000000000u);
    EXPECT_EQ(*read<double>(j("3")), 3.0);
}

TEST(JsonRead, RecordsAndEnums) {
    struct Case {
        char const* input;
        std::string want;
    };
    // A fault in a field that is present is told before a missing one, as with the tier "gold"
    // alone. An array fills the fields by position and may leave out the optional last one, so one
    // element is enough, none is too few and three are too many.
    Case const cases[] = {
        {"{\"projectId\":\"p\"}", "<ok>"},
        {"{\"tier\":\"power\"}", "missing field `projectId`"},
        {"{\"projectId\":\"p\",\"tier\":\"gold\"}", "unknown variant `gold`, expected one of `safe`, `power`, `none`"},
        {"{\"projectId\":\"p\",\"tier\":{\"power\":null}}", "<ok>"},
        {"{\"projectId\":\"p\",\"tier\":{}}", "invalid value: map, expected map with a single key"},
        {"{\"projectId\":\"p\",\"tier\":5}", "invalid type: integer `5`, expected string or map"},
        {"{\"projectId\":1,\"tier\":\"gold\"}", "invalid type: integer `1`, expected a string"},
        {"{\"tier\":\"gold\"}", "unknown variant `gold`, expected one of `safe`, `power`, `none`"},
        {"[\"p\"]", "<ok>"},
        {"[]", "invalid length 0, expected struct ProjectAdmission with 2 elements"},
        {"[\"p\",\"safe\",1]", "invalid length 3, expected fewer elements in array"},
        {"\"p\"", "invalid type: string \"p\", expected struct ProjectAdmission"},
        {"{\"projectId\":\"p\",\"other\":1}", "<ok>"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(error_of<Admission>(c.input), c.want);
    }
    // The tier "none" differs from the default Safe, so a tier that was skipped would show here.
    auto a = read<Admission>(j("{\"projectId\":\"p\",\"tier\":\"none\"}"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->tier, Tier::None);
    EXPECT_EQ(dump_json(write(*a)), "{\"projectId\":\"p\",\"tier\":\"none\"}");
}

TEST(JsonParse, RejectsDuplicateKeysWhenAsked) {
    EXPECT_TRUE(parse_json("{\"a\":1,\"a\":2}"));
    auto r = parse_json("{\"a\":{\"b\":1,\"b\":2}}", DuplicateKeys::Reject);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "duplicate key `b`");
    // The same key in two sibling objects is no duplicate: keys are compared within one object.
    EXPECT_TRUE(parse_json("{\"a\":{\"b\":1},\"c\":{\"b\":2}}", DuplicateKeys::Reject));
    EXPECT_FALSE(parse_json("{\"a\":", DuplicateKeys::Reject));
}

}  // namespace
}  // namespace ravel::json
