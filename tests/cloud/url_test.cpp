/*
 * Checks URL parsing and normalisation, and the splitting of form-encoded text into decoded pairs,
 * against fixed expectations.
 */
#include <gtest/gtest.h>

#include "cloud/url.h"

namespace ravel::cloud {
namespace {

TEST(CloudUrl, ParsesAndNormalises) {
    struct Case {
        char const* in;
        char const* text;  // nullptr: does not parse
    };
    // A port is dropped only when it is the scheme's default (443 for https, 80 for http), so 8443
    // stays; 99999 is above 65535 and fails.
    Case const cases[] = {
        {"https://Cloud.Test/signin?x=1", "https://cloud.test/signin?x=1"},
        {"https://cloud.test:443/a", "https://cloud.test/a"},
        {"http://cloud.test:80/a", "http://cloud.test/a"},
        {"https://cloud.test:8443/a", "https://cloud.test:8443/a"},
        {"https://user:pw@cloud.test/", "https://user:pw@cloud.test/"},
        {"https://cloud.test/a/./b/../c", "https://cloud.test/a/c"},
        {"https://cloud.test/a/%2e/b", "https://cloud.test/a/b"},
        {"https://cloud.test", "https://cloud.test/"},
        {"https://cloud.test/p#frag", "https://cloud.test/p#frag"},
        {"https://[::1]:9/x", "https://[::1]:9/x"},
        {"mailto:someone", "mailto:someone"},
        {"https://", nullptr},
        {"https://cloud.test:99999/", nullptr},
        {"https://clo ud.test/", nullptr},
        {"/relative", nullptr},
        {"no scheme", nullptr},
    };
    for (auto const& c : cases) {
        auto url = parse_url(c.in);
        EXPECT_EQ(url.has_value(), c.text != nullptr) << c.in;
        // A wrong parse outcome is already reported above; this guard keeps an empty result or a
        // null text from being used.
        if (url && c.text) {
            EXPECT_EQ(url->text(), c.text) << c.in;
        }
    }
}

TEST(CloudUrl, FormPairs) {
    auto pairs = form_urlencoded_pairs("a=1&b=x+y&&c=%41%zz&d");
    // Five pieces give four pairs, as the empty one between && is dropped. %41 decodes to A, %zz
    // is no hex and stays.
    ASSERT_EQ(pairs.size(), 4u);
    EXPECT_EQ(pairs[1].second, "x y");
    EXPECT_EQ(pairs[2].second, "A%zz");
    EXPECT_EQ(pairs[3].first, "d");
    EXPECT_EQ(pairs[3].second, "");
    EXPECT_TRUE(form_urlencoded_pairs("").empty());
}

}  // namespace
}  // namespace ravel::cloud
