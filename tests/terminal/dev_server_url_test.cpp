#include "terminal/dev_server_url.h"

#include <gtest/gtest.h>

namespace ravel {
namespace {

TEST(DevServerUrl, FindsTheFirstAcceptedPortOfALine) {
    struct Case {
        std::string_view line;
        std::optional<std::uint16_t> port;
    } const cases[] = {
        {"  \x1b[32m➜\x1b[39m  Local:   \x1b[36mhttp://localhost:\x1b[1m5173\x1b[22m/\x1b[39m", 5173},
        {"  Local:   http://127.0.0.1:4173/", 4173},
        {"ready started server on 0.0.0.0:3000, url: http://localhost:3000", 3000},
        {"Listening on port 8080", 8080},
        {"Server running at http://example.test:4000/", 4000},
        {"INFO:     Uvicorn running on http://127.0.0.1:8000 (Press CTRL+C to quit)", 8000},
        {"\x1b]0;title\x07http://0.0.0.0:9000", 9000},
        {"see http://localhost:80/", std::nullopt},
        {"see http://localhost:99999/", std::nullopt},
        {"Port 3000 is in use, trying another one...", std::nullopt},
        {"Error: listen EADDRINUSE: address already in use :::5173", std::nullopt},
        {"compiled successfully", std::nullopt},
    };
    for (auto const& c : cases) {
        auto found = scan_for_dev_server_url(c.line);
        ASSERT_EQ(found.has_value(), c.port.has_value()) << c.line;
        if (found) {
            EXPECT_EQ(found->port, *c.port) << c.line;
            EXPECT_EQ(found->url, "http://localhost:" + std::to_string(*c.port));
        }
    }
}

TEST(DevServerUrl, KeepsItsPatternsAsWritten) {
    EXPECT_EQ(ANSI_RE.size(), 72u);
    EXPECT_EQ(PORT_IN_USE_RE.size(), 139u);
    EXPECT_EQ(std::size(PORT_PATTERNS), 7u);
    EXPECT_EQ(strip_terminal_escapes("\x1b[1;31mred\x1b[0m \x1b(B\x1b=x"), "red x");
    EXPECT_EQ(accepted_port("+1024"), 1024);
    EXPECT_EQ(accepted_port("1023"), std::nullopt);
    EXPECT_EQ(accepted_port("65536"), std::nullopt);
}

}  // namespace
}  // namespace ravel
