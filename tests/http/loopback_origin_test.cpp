/*
 * Checks which origins and authorities count as this machine: a loopback host matched whole and in
 * any letter case, for an origin after http or https, with an optional port.
 */
#include "http/loopback_origin.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

TEST(LoopbackOrigin, TellsThisMachineFromOtherHosts) {
    // The refused rows include a loopback name that merely begins a longer host, a trailing slash,
    // an empty port and one of six digits.
    struct Case {
        char const* origin;
        bool loopback;
    } const cases[] = {
        {"http://localhost", true},
        {"http://localhost:5173", true},
        {"https://127.0.0.1:8443", true},
        {"http://[::1]:3000", true},
        {"http://LOCALHOST:80", true},
        {"https://evil.example", false},
        {"null", false},
        {"http://localhost.evil.example", false},
        {"http://127.0.0.1.nip.io", false},
        {"http://localhost:5173/", false},
        {"http://localhost:", false},
        {"http://localhost:123456", false},
        {"ftp://localhost", false},
        {"localhost:5173", false},
        {"", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(is_loopback_origin(c.origin), c.loopback);
    }
    EXPECT_TRUE(is_loopback_authority("127.0.0.1:4318"));
    EXPECT_FALSE(is_loopback_authority("rebound.example:4318"));
}

}  // namespace
}  // namespace ravel
