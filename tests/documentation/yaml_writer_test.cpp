#include "documentation/yaml_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace ravel::documentation {
namespace {

TEST(YamlPlainScalars, TextsThatWouldReadAsAnotherTypeAreTold) {
    std::string sexagesimal = "1";
    for (int i = 0; i < 200'000; ++i) sexagesimal += ":30";
    struct Case {
        std::string text;
        bool changes;
    };
    Case const cases[] = {
        {"", true},
        {"yes", true},
        {"12", true},
        {"-1_000.5e+3", true},
        {".5", true},
        {"0x1F", true},
        {"0o17", true},
        {"0b101", true},
        {"1:30:05.5", true},
        {"+.inf", true},
        {".NaN", true},
        {"-.nan", false},  // not-a-number takes no sign
        {"12\n", false},   // the whole text must be a number
        {"v12", false},
        {"12 apples", false},
        {"\xd9\xa1\xd9\xa2", false},  // Arabic-Indic digits are text to YAML
        // Long texts are judged without exhausting the stack.
        {std::string(200'000, '7'), true},
        {std::string(200'000, '7') + "x", false},
        {sexagesimal, true},
    };
    for (auto const& c : cases)
        EXPECT_EQ(plain_scalar_changes_type(c.text), c.changes) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace ravel::documentation
