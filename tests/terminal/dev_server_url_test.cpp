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

TEST(DevServerUrl, FindsThePortALineReportsAsTaken) {
    struct Case {
        std::string_view line;
        std::optional<std::uint16_t> port;
    } const cases[] = {
        {"Port 3000 is in use, trying another one...", 3000},
        {"\x1b[33mPort 5173 is already in use\x1b[0m", 5173},
        {"Error: listen EADDRINUSE: address already in use :::5173", 5173},  // after three colons only
        {"Address already in use, port 4000", 4000},  // after the word port
        {"port 8080 is occupied", std::nullopt},      // not one of the conflict phrases
        {"Something is already running on port 3001.", 3001},
        {"Port 80 is in use", std::nullopt},
        {"Port 3000 is free", std::nullopt},  // no conflict reported
        {"EADDRINUSE", std::nullopt},
    };
    for (auto const& c : cases) EXPECT_EQ(extract_occupied_port(c.line), c.port) << c.line;
}

TEST(DevServerUrl, ListsEachListeningPortOfLsofOnce) {
    std::string const output =
        "COMMAND PID USER FD TYPE DEVICE SIZE/OFF NODE NAME\n"
        "node 42 me 20u IPv4 0x1 0t0 TCP 127.0.0.1:5173 (LISTEN)\n"
        "node 42 me 21u IPv6 0x2 0t0 TCP [::1]:5173 (LISTEN)\n"
        "node 42 me 22u IPv4 0x3 0t0 TCP *:3000 (LISTEN)\n"
        "node 42 me 23u IPv4 0x4 0t0 TCP *:80 (LISTEN)\n"
        "node 42 me 24u IPv4 0x5 0t0 TCP 127.0.0.1:50000->127.0.0.1:5432 (ESTABLISHED)\n";
    EXPECT_EQ(lsof_listening_ports(output), (std::vector<std::uint16_t>{3000, 5173}));
    EXPECT_TRUE(lsof_listening_ports("").empty());
}

TEST(DevServerUrl, KeepsItsPatternsAsWritten) {
    EXPECT_EQ(ANSI_RE.size(), 72u);
    EXPECT_EQ(PORT_IN_USE_RE.size(), 139u);
    EXPECT_EQ(std::size(PORT_PATTERNS), 7u);
    EXPECT_EQ(OCCUPIED_PORT_RE.size(), 129u);
    EXPECT_EQ(FALLBACK_PORT_RE.size(), 20u);
    EXPECT_EQ(LSOF_PORT_RE.size(), 19u);
    EXPECT_EQ(strip_terminal_escapes("\x1b[1;31mred\x1b[0m \x1b(B\x1b=x"), "red x");
    EXPECT_EQ(accepted_port("+1024"), 1024);
    EXPECT_EQ(accepted_port("1023"), std::nullopt);
    EXPECT_EQ(accepted_port("65536"), std::nullopt);
}

}  // namespace
}  // namespace ravel
