/*
 * Checks the command line and environment with which the Codex app server is started, and the
 * extra arguments that narrow its MCP servers. Settings travel as `-c` overrides placed ahead of
 * the `app-server` subcommand, and the tests compare the whole list since the order is fixed. The
 * capability of the internal server is split from its URL and passed by environment variable only.
 * Scoping works from the configuration file in CODEX_HOME and disables what the allowlist does not
 * name.
 */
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
using Env = std::vector<std::pair<std::string, std::string>>;

// Two key families exist, chosen by version: 0.144.9 gets the `features.multi_agent_v2` keys, a
// minor version of 145 or more the `agents` keys. A missing or unreadable version such as "0.-145"
// falls back to the former, while "+0.+145" is accepted because a plus sign is allowed.
TEST(CodexLaunchArgs, MultiAgentPairsByVersionAndLimit) {
    struct Case {
        std::uint32_t limit;
        std::optional<std::string> version;
        char const* enabled;
        char const* threads;
    };
    // Limits are capped at 32, and multi-agent work is enabled from 2 upwards. The `agents` thread
    // count is one less than the limit, so 40 gives 31, 4 gives 3, and both 1 and 0 give 0. The
    // older keys take the limit itself but never less than 1, so 40 gives 32 and 0 gives 1.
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
        Args const args = build_app_server_args_with_native_limit(std::nullopt, {}, c.limit, c.version).args;
        Args const expected = {"-c", "shell_environment_policy.inherit=all", "-c", "features.code_mode_host=false",
                               "-c", "model_reasoning_summary=auto",         "-c", c.enabled,
                               "-c", c.threads,                              "app-server", "--listen",
                               "stdio://"};
        EXPECT_EQ(args, expected) << c.limit << " " << c.version.value_or("<none>");
    }
}

TEST(CodexLaunchArgs, TheInternalServerComesBeforeThePairAndItsCapabilityOnlyInTheEnvironment) {
    // Both descriptors are valid and share a name; the first one wins and nothing of the second
    // appears. Its URL is cut after `/pc-mcp/`, the rest being the capability "first".
    std::vector<InternalMcpServer> const servers = {
        {"ravelthorn_project_context", "http://127.0.0.1:7001/pc-mcp/first"},
        {"ravelthorn_project_context", "http://127.0.0.1:7002/pc-mcp/second"}};
    // The leading 5 is the compaction limit. When present it adds its own override between the
    // fixed settings and the internal server.
    AppServerCommand const command = build_app_server_args_with_native_limit(5, servers, 4, "0.177.3");
    Args const expected = {"-c",
                           "shell_environment_policy.inherit=all",
                           "-c",
                           "features.code_mode_host=false",
                           "-c",
                           "model_reasoning_summary=auto",
                           "-c",
                           "model_auto_compact_token_limit=5",
                           "-c",
                           "mcp_servers.ravelthorn_project_context.url=http://127.0.0.1:7001/pc-mcp/",
                           "-c",
                           "mcp_servers.ravelthorn_project_context.bearer_token_env_var=RAVELTHORN_PC_MCP_CAPABILITY",
                           "-c",
                           "agents.enabled=true",
                           "-c",
                           "agents.max_concurrent_threads_per_session=3",
                           "app-server",
                           "--listen",
                           "stdio://"};
    EXPECT_EQ(command.args, expected);
    // Exactly one variable is expected, the one named by `bearer_token_env_var` in the arguments,
    // so the two must stay in step.
    Env const expected_env = {{"RAVELTHORN_PC_MCP_CAPABILITY", "first"}};
    EXPECT_EQ(command.environment, expected_env);
}

TEST(CodexLaunchArgs, TheFirstValidDescriptorIsInjectedAndNoArgumentHoldsACapability) {
    // Capabilities as the bridge mints them: 43 Base64url characters.
    std::string const first = "Q2FwYWJpbGl0eS1vbmUtLS0tLS0tLS0tLS0tLS0tLS0";
    std::string const second = "U2Vjb25kLWNhcGFiaWxpdHktXy1fLV8tXy1fLV8tXy0";
    auto const url = [](int port, std::string const& capability) {
        return "http://127.0.0.1:" + std::to_string(port) + "/pc-mcp/" + capability;
    };
    std::string const name = "ravelthorn_project_context";
    struct Case {
        char const* label;
        std::vector<InternalMcpServer> servers;
        std::optional<std::string> bare_url;  // none: no server injected
        std::optional<std::string> capability;
    };
    // An unusable descriptor is skipped and does not end the search: after the https entry on port
    // 7001, the one on port 7002 is injected.
    Case const cases[] = {
        {"none", {}, std::nullopt, std::nullopt},
        {"one", {{name, url(7001, first)}}, "http://127.0.0.1:7001/pc-mcp/", first},
        {"malformed, then valid",
         {{name, "https://127.0.0.1:7001/pc-mcp/" + second}, {name, url(7002, first)}},
         "http://127.0.0.1:7002/pc-mcp/",
         first},
        {"two valid", {{name, url(7001, first)}, {name, url(7002, second)}}, "http://127.0.0.1:7001/pc-mcp/", first},
        {"another name", {{"other", url(7001, first)}}, std::nullopt, std::nullopt},
        {"no capability", {{name, "http://127.0.0.1:7001/pc-mcp/"}}, std::nullopt, std::nullopt},
        {"a path after the capability", {{name, url(7001, first) + "/x"}}, std::nullopt, std::nullopt},
        {"not loopback", {{name, "http://localhost:7001/pc-mcp/" + first}}, std::nullopt, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label);
        AppServerCommand const command = build_app_server_args(std::nullopt, c.servers);
        // Looks for both capabilities in every argument, so one from a descriptor that was refused
        // or passed over must not appear either.
        for (auto const& arg : command.args) {
            EXPECT_EQ(arg.find(first), std::string::npos) << arg;
            EXPECT_EQ(arg.find(second), std::string::npos) << arg;
        }
        Args mcp;
        for (auto const& arg : command.args)
            if (arg.starts_with("mcp_servers.")) mcp.push_back(arg);
        // Without a usable descriptor neither override nor variable may be set, so no
        // half-configured server is left behind.
        if (!c.bare_url) {
            EXPECT_EQ(mcp, Args{});
            EXPECT_EQ(command.environment, Env{});
            continue;
        }
        Args const expected = {"mcp_servers.ravelthorn_project_context.url=" + *c.bare_url,
                               "mcp_servers.ravelthorn_project_context.bearer_token_env_var=" +
                                   std::string(kInternalServerCapabilityVariable)};
        EXPECT_EQ(mcp, expected);
        Env const expected_env = {{std::string(kInternalServerCapabilityVariable), *c.capability}};
        EXPECT_EQ(command.environment, expected_env);
    }
}

TEST(CodexLaunchArgs, ScopingDisablesTheConfiguredServersOutsideTheAllowlist) {
    ravel::test::TempDir dir;
    ravel::test::ScopedEnv env;
    // Has to come before any read of the servers, so that they are taken from the temporary
    // directory.
    env.set("CODEX_HOME", dir.path().string());
    CodexAdapter const adapter;
    // No configuration file: nothing to disable, whatever the scope.
    EXPECT_TRUE(adapter.mcp_scoping_args(McpScope::restricted({})).empty());

    ravel::test::write_text(dir / "config.toml",
                     "model = \"gpt\"\n"
                     "[mcp_servers.zeta]\nurl = \"https://zeta.example/mcp\"\n"
                     "[mcp_servers.alpha]\ncommand = \"npx\"\nargs = [\"-y\", \"alpha-mcp\"]\n"
                     "[mcp_servers.kept]\nurl = \"https://kept.example/mcp\"\n");
    // Scopes list identities and not server names, so the identities are looked up from the file
    // just written, keyed by name for the table below.
    std::map<std::string, std::string> identity;
    for (auto const& s : mcp_registry::codex_servers()) identity[s.name] = s.identity;
    // Guards the lookups that follow, since indexing the map with an absent name would silently
    // insert an empty identity.
    ASSERT_EQ(identity.size(), 3u);

    struct Case {
        char const* name;
        McpScope scope;
        Args expected;
    };
    // Results come in name order although the file lists zeta first. A scope whose only identity
    // matches nothing disables all three, whereas an unrestricted one adds no arguments.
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
    // Discovery reports all three servers, as it takes no scope.
    EXPECT_EQ(adapter.discover_mcp_servers("/any").size(), 3u);

    // An unreadable file disables nothing.
    ravel::test::write_text(dir / "config.toml", "[mcp_servers.alpha]\ncommand = \"npx\"\nargs = \"-y\"\n");
    // The scope allows nothing and alpha is still named in the file, but with `args` given as a
    // string the load fails and no argument is produced.
    EXPECT_TRUE(adapter.mcp_scoping_args(McpScope::restricted({})).empty());
}

}  // namespace
}  // namespace ravel::agents::codex
