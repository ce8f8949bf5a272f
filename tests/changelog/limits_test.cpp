/*
 * Checks how bounded_text shortens text to a number of characters: text within the limit comes
 * back untouched, longer text is cut and marked with "…". The cut moves back to white space only
 * when that lies in the second half of the limit.
 */
#include <gtest/gtest.h>

#include "changelog/limits.h"

namespace ravel::changelog::limits {
namespace {

std::string with_space_at(std::size_t length, std::size_t space_index) {
    std::string text(length, 'a');
    text[space_index] = ' ';
    return text;
}

TEST(BoundedText, CutsAtTheLastSpaceOnlyInTheSecondHalf) {
    struct Case {
        char const* name;
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    std::string const hundred_sixty(160, 'b');
    // With limit 160, a space at index 150 becomes the cut, while one at index 39 is below 80 and
    // is ignored.
    Case const cases[] = {
        {"space at the 151st character", with_space_at(200, 150), 160, std::string(150, 'a') + "…"},
        {"space before halfway", with_space_at(200, 39), 160, with_space_at(200, 39).substr(0, 160) + "…"},
        {"no white space", std::string(200, 'x'), 160, std::string(160, 'x') + "…"},
        {"exactly the limit keeps trailing blanks", hundred_sixty.substr(0, 157) + "   ", 160,
         hundred_sixty.substr(0, 157) + "   "},
        {"multi-byte characters counted as characters", "ăăăă ăăăăăăăăăă", 10, "ăăăă ăăăăă…"},
        {"blanks before the cut are dropped", "abcdef   ghijkl", 8, "abcdef…"},
    };
    for (auto const& c : cases) EXPECT_EQ(bounded_text(c.text, c.limit), c.expected) << c.name;
}

}  // namespace
}  // namespace ravel::changelog::limits
