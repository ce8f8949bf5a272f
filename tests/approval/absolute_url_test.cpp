#include "approval/absolute_url.h"

#include <gtest/gtest.h>

namespace ravel::approval {
namespace {

TEST(AbsoluteUrl, ReadsAndNormalisesTheWayBrowsersDo) {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> text;
    } const cases[] = {
        {"http://example.com", "http://example.com/"},
        {"HTTP://Example.COM:80/a/./b/../c?q=1 2#f", "http://example.com/a/c?q=1%202#f"},
        {"https://localhost:3000/x", "https://localhost:3000/x"},
        {"http://user:pw@host/", "http://user:pw@host/"},
        {"http:\\\\host\\p", "http://host/p"},
        {"file:///tmp/a%20b", "file:///tmp/a%20b"},
        {"file://localhost/tmp/x", "file:///tmp/x"},
        {"data:text/plain,hi", "data:text/plain,hi"},
        {"/relative", std::nullopt},
        {"example.com", std::nullopt},
        {"http://", std::nullopt},
        {"http://host:99999/", std::nullopt},
        {"http://ho st/", std::nullopt},
        {"null", std::nullopt},
        {"", std::nullopt},
    };
    for (auto const& c : cases) {
        auto url = parse_absolute_url(c.input);
        if (!c.text) {
            EXPECT_FALSE(url) << c.input;
            continue;
        }
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->text(), *c.text) << c.input;
    }
}

TEST(AbsoluteUrl, TurnsLocalFileUrlsIntoPaths) {
    EXPECT_EQ(file_url_to_path(*parse_absolute_url("file:///tmp/a%20b")), std::filesystem::path("/tmp/a b"));
    EXPECT_EQ(file_url_to_path(*parse_absolute_url("file://localhost/x")), std::filesystem::path("/x"));
    EXPECT_EQ(file_url_to_path(*parse_absolute_url("file://server/x")), std::nullopt);
    EXPECT_EQ(file_url_to_path(*parse_absolute_url("http://server/x")), std::nullopt);
}

}  // namespace
}  // namespace ravel::approval
