/*
 * Checks how URL text is parsed into a normalised absolute URL and how file URLs convert to and
 * from filesystem paths. Input that is not an absolute URL, or has an invalid host or port, must
 * give an empty result instead of a best guess. The conversion tests build on the parser: they
 * feed its result to file_url_to_path, and one sends a path through both directions.
 */
#include "approval/absolute_url.h"

#include <gtest/gtest.h>

namespace ravel::approval {
namespace {

// In the second row the scheme and host become lower case, port 80 goes because it is the http
// default, "/a/./b/../c" collapses to "/a/c", and the space in the query becomes %20.
TEST(AbsoluteUrl, ReadsAndNormalisesTheWayBrowsersDo) {
    struct Case {
        std::string_view input;
        // nullopt marks input that the parser must reject.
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
        // Opaque hosts of other schemes keep their spelling.
        {"ravelthorn-file://Sess-1/file/a%20b", "ravelthorn-file://Sess-1/file/a%20b"},
        {"ravelthorn-file://Sess-1/file/%2E%2E/x", "ravelthorn-file://Sess-1/x"},
        {"x-scheme://a%zz/p", "x-scheme://a%zz/p"},
        {"x-scheme://a b/p", std::nullopt},
        {"x-scheme://a^b/p", std::nullopt},
    };
    for (auto const& c : cases) {
        auto url = parse_absolute_url(c.input);
        if (!c.text) {
            EXPECT_FALSE(url) << c.input;
            continue;
        }
        // ASSERT stops the test here, since the next line dereferences the result.
        ASSERT_TRUE(url) << c.input;
        EXPECT_EQ(url->text(), *c.text) << c.input;
    }
}

TEST(AbsoluteUrl, WritesAbsolutePathsAsFileUrls) {
    EXPECT_EQ(path_to_file_url("/tmp/a b/#x%y?z\\w"), "file:///tmp/a%20b/%23x%25y%3Fz%5Cw");
    // The two UTF-8 bytes of one character are escaped separately, and the directory flag appends
    // the slash.
    EXPECT_EQ(path_to_file_url("/tmp/\xc3\xbc/d", /*directory=*/true), "file:///tmp/%C3%BC/d/");
    // The root already ends in a slash, so no second one is added.
    EXPECT_EQ(path_to_file_url("/", /*directory=*/true), "file:///");
    EXPECT_EQ(path_to_file_url("relative/x"), std::nullopt);
    // What is written reads back as the same path.
    std::filesystem::path odd("/tmp/a b/#x%y?z");
    EXPECT_EQ(file_url_to_path(*parse_absolute_url(*path_to_file_url(odd))), odd);
}

TEST(AbsoluteUrl, TurnsLocalFileUrlsIntoPaths) {
    EXPECT_EQ(file_url_to_path(*parse_absolute_url("file:///tmp/a%20b")), std::filesystem::path("/tmp/a b"));
    EXPECT_EQ(file_url_to_path(*parse_absolute_url("file://localhost/x")), std::filesystem::path("/x"));
    // Only an empty host or localhost counts as local.
    EXPECT_EQ(file_url_to_path(*parse_absolute_url("file://server/x")), std::nullopt);
    EXPECT_EQ(file_url_to_path(*parse_absolute_url("http://server/x")), std::nullopt);
}

}  // namespace
}  // namespace ravel::approval
