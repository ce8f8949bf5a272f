#include "core/siphash.h"

#include <gtest/gtest.h>

#include <string>

namespace ravel {
namespace {

// The reference vectors of SipHash-2-4 (key 00 01 .. 0f, message 00 01 .. n-1)
// check the rounds and the tail handling that SipHash-1-3 shares.
TEST(SipHashTest, ReferenceVectorsOfSipHash24) {
    std::uint64_t const k0 = 0x0706050403020100ULL;
    std::uint64_t const k1 = 0x0f0e0d0c0b0a0908ULL;
    struct Case {
        std::size_t length;
        std::uint64_t hash;
    };
    Case const cases[] = {
        {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {7, 0xab0200f58b01d137ULL},
        {8, 0x93f5f5799a932462ULL},  {15, 0xa129ca6149be45e5ULL}, {63, 0x958a324ceb064572ULL},
    };
    for (auto const& c : cases) {
        std::string message;
        for (std::size_t i = 0; i < c.length; ++i) message.push_back(static_cast<char>(i));
        EXPECT_EQ(siphash(message, k0, k1, 2, 4), c.hash) << c.length;
    }
}

// Reference values from an independent SipHash-1-3 (all-zero key) over the
// text followed by 0xFF; lengths cross the 8-byte block edges.
TEST(SipHashTest, TextHashesMatchReferenceValues) {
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
    EXPECT_EQ(hex16(0x1f), "000000000000001f");
}

}  // namespace
}  // namespace ravel
