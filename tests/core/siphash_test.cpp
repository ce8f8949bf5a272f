#include "core/siphash.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

// Reference values from an independent SipHash-1-3 (all-zero key) over the
// text followed by 0xFF; lengths cross the 8-byte block edges.
TEST(SipHash13, MatchesReferenceValues) {
    struct Case {
        std::string_view text;
        char const* hash;
    } const cases[] = {
        {"", "30406ea523c53def"},
        {"abc", "ef09e0f4895a251d"},
        {"abcdefg", "2295ef44bd078ae9"},
        {"abcdefgh", "5cd7657fa7f96c16"},
        {" M tracked.txt\n", "60d95f951b12f9ba"},
        {"0123456789abcdefghijklmnopqrstuvwxyz", "314c0a2a53e9367a"},
    };
    for (auto const& c : cases) EXPECT_EQ(hex16(siphash13_of_text(c.text)), c.hash) << c.text;
}

TEST(SipHash13, PiecewiseWritesEqualOneWrite) {
    SipHasher13 h;
    h.write("0123456789a");
    h.write("bcdefghijklmnopqrstuvwxyz");
    h.write_byte(0xff);
    EXPECT_EQ(h.finish(), siphash13_of_text("0123456789abcdefghijklmnopqrstuvwxyz"));
}

}  // namespace
}  // namespace ravel
