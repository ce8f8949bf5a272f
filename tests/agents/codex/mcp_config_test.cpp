/*
 * Checks the loader for the `mcp_servers` table of a Codex configuration file, using real files in
 * a temporary directory. The result has two layers: an error for a file that cannot be read or has
 * the wrong shape, and otherwise an optional that is empty only when there is no file. Callers
 * therefore have to test both before they use the servers.
 */
#include "agents/codex/mcp_config.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ravel::agents::codex::mcp_config {
namespace {

using Servers = std::map<std::string, CodexMcpServer>;

TEST(CodexMcpConfig, ReadsTheServerTableWithDefaults) {
    struct Case {
        std::string_view name;
        std::string text;
        // Keyed by server name, so the order in the file does not matter: b written before a
        // compares equal. Keys such as `startup_timeout_sec` and `enabled` have no effect on the
        // entry, and a bare table header still gives a server with every field at its default.
        Servers servers;
    } const cases[] = {
        {"empty file", "", {}},
        {"other tables only", "model = \"o3\"\n[profiles.fast]\nmodel = \"mini\"\n", {}},
        {"url only", "[mcp_servers.docs]\nurl = \"https://h/mcp\"\n",
         {{"docs", CodexMcpServer{std::nullopt, {}, {}, std::string("https://h/mcp")}}}},
        {"command with arguments and environment",
         "[mcp_servers.fs]\ncommand = \"npx\"\nargs = [\"-y\", \"@scope/fs\", \"/w\"]\n"
         "env = { ROOT = \"/w\" }\nstartup_timeout_sec = 20\nenabled = true\n",
         {{"fs", CodexMcpServer{std::string("npx"), {"-y", "@scope/fs", "/w"}, {{"ROOT", "/w"}}, std::nullopt}}}},
        {"two servers, inline and dotted",
         "mcp_servers.b = { url = \"https://b\" }\n[mcp_servers.a]\ncommand = \"a\"\n",
         {{"a", CodexMcpServer{std::string("a"), {}, {}, std::nullopt}},
          {"b", CodexMcpServer{std::nullopt, {}, {}, std::string("https://b")}}}},
        {"an entry with no keys", "[mcp_servers.bare]\n", {{"bare", CodexMcpServer{}}}},
    };
    ::ravel::test::TempDir dir;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::ravel::test::write_text(dir / "config.toml", c.text);
        // Each case overwrites the same path, so the loader must read the file afresh on every
        // call.
        auto loaded = load(dir / "config.toml");
        ASSERT_TRUE(loaded) << loaded.error().message;
        // An empty file still counts as a configuration, one without servers, in contrast to a
        // missing file.
        ASSERT_TRUE(loaded->has_value());
        EXPECT_EQ((*loaded)->mcp_servers, c.servers);
    }
}

TEST(CodexMcpConfig, AMissingFileIsNoConfigurationAndFaultsAreErrors) {
    ::ravel::test::TempDir dir;
    // Here the parent directory is missing too, and that is likewise reported as no configuration.
    auto missing = load(dir / "nowhere" / "config.toml");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    struct Case {
        std::string_view name;
        std::string text;
        McpConfigError::Kind kind;
        // Text that must occur somewhere in the message. For a wrong type it is the dotted key
        // path, with list positions counted from zero: in ["a", 1] the number is `args[1]`.
        std::string_view mentions;
    } const cases[] = {
        {"args given as a string", "[mcp_servers.fs]\ncommand = \"x\"\nargs = \"-y\"\n", McpConfigError::Kind::Toml,
         "mcp_servers.fs.args"},
        {"a number among the args", "[mcp_servers.fs]\nargs = [\"a\", 1]\n", McpConfigError::Kind::Toml,
         "mcp_servers.fs.args[1]"},
        {"command given as a number", "[mcp_servers.fs]\ncommand = 7\n", McpConfigError::Kind::Toml,
         "mcp_servers.fs.command"},
        {"env values that are no text", "[mcp_servers.fs]\nenv = { A = 1 }\n", McpConfigError::Kind::Toml,
         "mcp_servers.fs.env.A"},
        {"mcp_servers that is no table", "mcp_servers = 3\n", McpConfigError::Kind::Toml, "mcp_servers"},
        {"a syntax error", "[mcp_servers.fs\ncommand = \"x\"\n", McpConfigError::Kind::Toml, "line 1"},
        {"text that is not UTF-8", "# \xff\xfe\n", McpConfigError::Kind::Io, "UTF-8"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ::ravel::test::write_text(dir / "config.toml", c.text);
        auto loaded = load(dir / "config.toml");
        // One bad entry fails the whole load; no partial list of servers is returned.
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error().kind, c.kind);
        EXPECT_NE(loaded.error().message.find(c.mentions), std::string::npos) << loaded.error().message;
    }

    // A directory where the file should be is the file system's error.
    std::filesystem::create_directories(dir / "as_dir" / "config.toml");
    // The path exists here, so it must not be taken for a missing file and read as no
    // configuration.
    auto unreadable = load(dir / "as_dir" / "config.toml");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().kind, McpConfigError::Kind::Io);
}

}  // namespace
}  // namespace ravel::agents::codex::mcp_config
