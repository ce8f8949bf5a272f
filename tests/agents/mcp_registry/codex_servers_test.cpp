/*
 * Checks that the mcp_servers tables of a Codex config.toml become a list of names, identities and
 * details, with tokens removed from both texts. Two tests pass the path of the file; the last
 * finds it through CODEX_HOME.
 */
#include "agents/mcp_registry/codex_servers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/temp_dir.h"

namespace ravel::agents::mcp_registry {
namespace {

TEST(CodexServers, EveryConfiguredServerWithItsIdentity) {
    test::TempDir dir;
    // The token parameter is dropped while q=1 stays, and startup_timeout_sec leaves no trace in
    // the result.
    test::write_text(dir / "config.toml",
                     "model = \"o3\"\n"
                     "[mcp_servers.docs]\nurl = \"https://h/mcp/?token=secret&q=1\"\n"
                     "[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", \"@scope/fs@1.0.0\", \"/w\"]\n"
                     "startup_timeout_sec = 30\n");
    auto servers = codex_servers_in(dir / "config.toml");
    ASSERT_EQ(servers.size(), 2u);
    EXPECT_EQ(servers[0].name, "docs");
    EXPECT_EQ(servers[0].identity, "http:https://h/mcp?q=1");
    EXPECT_EQ(servers[0].detail, "https://h/mcp?q=1");
    EXPECT_EQ(servers[1].name, "fs");
    EXPECT_EQ(servers[1].identity, "stdio:fs\x01/w");
    EXPECT_EQ(servers[1].detail, "npx -y @scope/fs@1.0.0 /w");
}

TEST(CodexServers, NoConfigurationOrAFaultyOneListsNothing) {
    test::TempDir dir;
    EXPECT_TRUE(codex_servers_in(dir / "config.toml").empty());
    // args is a string instead of an array, and the result is an empty list, not an entry without
    // arguments.
    test::write_text(dir / "config.toml", "[mcp_servers.fs]\ncommand = \"x\"\nargs = \"not a list\"\n");
    EXPECT_TRUE(codex_servers_in(dir / "config.toml").empty());
}

TEST(CodexServers, ReadsConfigTomlOfTheCodexHome) {
    test::TempDir dir;
    test::write_text(dir / "config.toml", "[mcp_servers.one]\nurl = \"https://one\"\n");
    std::optional<std::string> saved;
    if (char const* home = std::getenv("CODEX_HOME")) saved = home;
    ::setenv("CODEX_HOME", dir.path().c_str(), 1);
    auto servers = codex_servers();
    // The variable is restored before the assertions, since a failing ASSERT_EQ returns from the
    // test at once.
    if (saved)
        ::setenv("CODEX_HOME", saved->c_str(), 1);
    else
        ::unsetenv("CODEX_HOME");
    ASSERT_EQ(servers.size(), 1u);
    EXPECT_EQ(servers[0].name, "one");
}

}  // namespace
}  // namespace ravel::agents::mcp_registry
