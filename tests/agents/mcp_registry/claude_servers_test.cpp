/*
 * Checks how an MCP server entry is turned into an identity for comparison and a detail text for
 * display, and how Claude's entries are read from .claude.json under HOME. The identity tests call
 * the helpers directly; the last test goes through claude_servers and expects the same forms in
 * its results.
 */
#include "agents/mcp_registry/claude_servers.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/mcp_registry/server_identity.h"
#include "support/temp_dir.h"

namespace ravel::agents::mcp_registry {
namespace {

TEST(ServerIdentity, UrlsLoseTokensAndTrailingSlashes) {
    struct Row {
        std::string_view url;
        std::string_view identity;
    };
    // In the first row Token goes despite its capital, the slash before the query goes, and
    // b=2&a=1 is sorted to a=1&b=2. The third row shows that whole names are matched: token goes
    // even without a value, tokens stays.
    Row const rows[] = {
        {"https://h/mcp/?b=2&Token=x&a=1", "http:https://h/mcp?a=1&b=2"},
        {"https://h/mcp?api_key=k", "http:https://h/mcp"},
        {"https://h/x?token&tokens=1", "http:https://h/x?tokens=1"},
        {"https://H/x", "http:https://H/x"},
        {"http://h/x//", "http:http://h/x"},
    };
    for (auto const& row : rows) EXPECT_EQ(http_identity(row.url), row.identity) << row.url;
    EXPECT_EQ(describe(std::nullopt, {}, std::string("https://h/mcp/?access_token=z&q=1")), "https://h/mcp?q=1");
}

TEST(ServerIdentity, CommandsAreKeyedByPackage) {
    EXPECT_EQ(stdio_identity("npx", {"-y", "@scope/pkg@1.2.3", "/dir"}), "stdio:pkg\x01/dir");
    EXPECT_EQ(stdio_identity("/usr/bin/npm", {"exec", "@scope/pkg", "/dir"}), "stdio:pkg\x01/dir");
    // With no package to name, the launcher itself becomes the key.
    EXPECT_EQ(stdio_identity("npx", {}), "stdio:npx");
    EXPECT_EQ(stdio_identity("pnpm", {"exec"}), "stdio:pnpm");
    // The literal is split because \x01a would be read as one hex escape.
    EXPECT_EQ(stdio_identity("C:\\tools\\server.exe", {"--yes", "a"}), "stdio:server\x01" "a");
    EXPECT_EQ(describe(std::string("/bin/server.exe"), {"-y", "a"}, std::nullopt), "server.exe -y a");
    EXPECT_EQ(describe(std::nullopt, {}, std::nullopt), "");
}

TEST(ClaudeServers, GlobalThenProjectEntriesInFileOrder) {
    test::TempDir dir;
    std::optional<std::string> saved;
    if (char const* h = std::getenv("HOME")) saved = h;
    ::setenv("HOME", dir.path().c_str(), 1);
    // Here skip has neither url nor command, the number 1 in args is dropped, b has both forms and
    // counts as a url, and /q is another project.
    test::write_text(dir / ".claude.json", R"({"mcpServers":{"z":{"url":"https://z"},"skip":{"type":"stdio"},)"
                                           R"("a":{"command":"srv","args":["x",1,"y"]}},)"
                                           R"("projects":{"/p":{"mcpServers":{"b":{"url":"https://b","command":"c"}}},)"
                                           R"("/q":{"mcpServers":{"q":{"url":"https://q"}}}}})");
    auto servers = claude_servers("/p");
    ASSERT_EQ(servers.size(), 3u);
    EXPECT_EQ(servers[0].name, "z");
    EXPECT_EQ(servers[1].name, "a");
    EXPECT_EQ(servers[1].identity, "stdio:srv\x01x\x01y");
    EXPECT_EQ(servers[1].detail, "srv x y");
    EXPECT_EQ(servers[2].name, "b");
    EXPECT_EQ(servers[2].identity, "http:https://b");

    test::write_text(dir / ".claude.json", "{broken");
    EXPECT_TRUE(claude_servers("/p").empty());
    if (saved)
        ::setenv("HOME", saved->c_str(), 1);
    else
        ::unsetenv("HOME");
}

}  // namespace
}  // namespace ravel::agents::mcp_registry
