#include <gtest/gtest.h>

#include <algorithm>

#include "agents/codex/codex_adapter.h"
#include "agents/codex/launch_args.h"
#include "agents/mcp_registry/codex_servers.h"
#include "fake_cli/fake_cli_support.h"
#include "support/temp_dir.h"

namespace ravel::agents::codex {
namespace {

using Args = std::vector<std::string>;

TEST(CodexLaunchArgs, MultiAgentPairsByVersionAndLimit) {
    struct Case {
        std::uint32_t limit;
        std::optional<std::string> version;
        char const* enabled;
        char const* threads;
    };
    Case const cases[] = {
        {0, "0.146.0", "agents.enabled=false", "agents.max_concurrent_threads_per_session=0"},
        {0, "0.144.9", "features.multi_agent_v2.enabled=false",
         "features.multi_agent_v2.max_concurrent_threads_per_session=1"},
        {1, "0.177.3", "agents.enabled=false", "agents.max_concurrent_threads_per_session=0"},
        {2, "0.177.3", "agents.enabled=true", "agents.max_concurrent_threads_per_session=1"},
        {40, "0.177.3", "agents.enabled=true", "agents.max_concurrent_threads_per_session=31"},
        {40, std::nullopt, "features.multi_agent_v2.enabled=true",
         "features.multi_agent_v2.max_concurrent_threads_per_session=32"},
        {4, "+0.+145", "agents.enabled=true", "agents.max_concurrent_threads_per_session=3"},
        {4, "0.-145", "features.multi_agent_v2.enabled=true",
         "features.multi_agent_v2.max_concurrent_threads_per_session=4"},
    };
    for (auto const& c : cases) {
        Args const args = build_app_server_args_with_native_limit(std::nullopt, {}, c.limit, c.version);
        Args const expected = {"-c", "shell_environment_policy.inherit=all", "-c", "features.code_mode_host=false",
                               "-c", "model_reasoning_summary=auto",         "-c", c.enabled,
                               "-c", c.threads,                              "app-server", "--listen",
                               "stdio://"};
        EXPECT_EQ(args, expected) << c.limit << " " << c.version.value_or("<none>");
    }
}

TEST(CodexLaunchArgs, InternalServersComeBeforeThePairInTheirOrder) {
    std::vector<InternalMcpServer> const servers = {
        {"ravelthorn_project_context", "http://127.0.0.1:7001/pc-mcp/first"},
        {"ravelthorn_project_context", "https://127.0.0.1:7001/pc-mcp/refused"},
        {"ravelthorn_project_context", "http://127.0.0.1:7002/pc-mcp/second"}};
    Args const args = build_app_server_args_with_native_limit(5, servers, 4, "0.177.3");
    Args const expected = {"-c",
                           "shell_environment_policy.inherit=all",
                           "-c",
                           "features.code_mode_host=false",
                           "-c",
                           "model_reasoning_summary=auto",
                           "-c",
                           "model_auto_compact_token_limit=5",
                           "-c",
                           "mcp_servers.ravelthorn_project_context.url=http://127.0.0.1:7001/pc-mcp/first",
                           "-c",
                           "mcp_servers.ravelthorn_project_context.url=http://127.0.0.1:7002/pc-mcp/second",
                           "-c",
                           "agents.enabled=true",
                           "-c",
                           "agents.max_concurrent_threads_per_session=3",
                           "app-server",
                           "--listen",
                           "stdio://"};
    EXPECT_EQ(args, expected);
}

TEST(CodexLaunchArgs, ScopingDisablesTheConfiguredServersOutsideTheAllowlist) {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    env.set("CODEX_HOME", dir.path().string());
    CodexAdapter const adapter;
    // No configuration file: nothing to disable, whatever the scope.
    EXPECT_TRUE(adapter.mcp_scoping_args(McpScope::restricted({})).empty());

    ravel::test::write_text(dir / "config.toml",
                     "model = \"gpt\"\n"
                     "[mcp_servers.zeta]\nurl = \"https://zeta.example/mcp\"\n"
                     "[mcp_servers.alpha]\ncommand = \"npx\"\nargs = [\"-y\", \"alpha-mcp\"]\n"
                     "[mcp_servers.kept]\nurl = \"https://kept.example/mcp\"\n");
    std::map<std::string, std::string> identity;
    for (auto const& s : mcp_registry::codex_servers()) identity[s.name] = s.identity;
    ASSERT_EQ(identity.size(), 3u);

    struct Case {
        char const* name;
        McpScope scope;
        Args expected;
    };
    Case const cases[] = {
        {"unrestricted", McpScope::unrestricted(), {}},
        {"one allowed",
         McpScope::restricted({identity["kept"]}),
         {"-c", "mcp_servers.alpha.enabled=false", "-c", "mcp_servers.zeta.enabled=false"}},
        {"all allowed", McpScope::restricted({identity["zeta"], identity["alpha"], identity["kept"]}), {}},
        {"none allowed",
         McpScope::restricted({"http:elsewhere"}),
         {"-c", "mcp_servers.alpha.enabled=false", "-c", "mcp_servers.kept.enabled=false", "-c",
          "mcp_servers.zeta.enabled=false"}},
    };
    for (auto const& c : cases) EXPECT_EQ(adapter.mcp_scoping_args(c.scope), c.expected) << c.name;
    EXPECT_EQ(adapter.discover_mcp_servers("/any").size(), 3u);

    // An unreadable file disables nothing.
    ravel::test::write_text(dir / "config.toml", "[mcp_servers.alpha]\ncommand = \"npx\"\nargs = \"-y\"\n");
    EXPECT_TRUE(adapter.mcp_scoping_args(McpScope::restricted({})).empty());
}

}  // namespace
}  // namespace ravel::agents::codex
