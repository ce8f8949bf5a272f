/*
 * Checks what the agent list reports and in which order. The first test builds an environment
 * where one ACP agent can be found and the other cannot, then compares the JSON descriptors with a
 * small table. The second reads the application's own registry and checks the order of its
 * adapters.
 */
#include "agents/acp/commands/agent_list_commands.h"

#include <gtest/gtest.h>

#include "agents/acp/acp_adapter.h"
#include "agents/acp/profiles.h"
#include "fake_cli/fake_cli_support.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace ravel::agents {
namespace {

namespace fs = std::filesystem;

TEST(ListAgents, DescribesEachAcpAgentFromItsDetection) {
    test::TempDir dir;
    // grok-bin is created but stays empty, and GROK_BIN_DIR points at it below, so the search for
    // that agent finds nothing there.
    for (auto const* sub : {"home", "data", "bin", "grok-bin"}) fs::create_directories(dir / sub);
    fs::create_symlink(test::build_program("fake_acp"), dir / "bin" / "opencode");
    test::ScopedEnv env;
    // PATH is cut down to the test's bin and the system directories, so an agent installed
    // elsewhere on the developer's PATH does not change the result. The version output contains no
    // number, which gives an installed agent whose version cannot be read.
    env.set("HOME", (dir / "home").string())
        .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
        .set("PATH", (dir / "bin").string() + ":/usr/bin:/bin")
        .set("GROK_BIN_DIR", (dir / "grok-bin").string())
        .set("FAKE_ACP_VERSION_STDOUT", "no version here");
    AdapterRegistry const registry({std::make_shared<acp::AcpAdapter const>(acp::kOpenCodeProfile),
                                    std::make_shared<acp::AcpAdapter const>(acp::kGrokProfile)});
    Json const reply = list_agent_descriptors(registry);
    ASSERT_EQ(reply.size(), 2u);
    struct Case {
        char const* agent_id;
        char const* display_name;
        bool installed;
    };
    // Rows are matched to the reply by index, so they must follow the order in which the adapters
    // were given to the registry.
    Case const cases[] = {{"opencode", "OpenCode", true}, {"grok", "Grok Build", false}};
    for (std::size_t i = 0; i < 2; ++i) {
        Json const& d = reply[i];
        auto const& c = cases[i];
        // Comparing a list of keys also fixes their order. Alphabetical order would put
        // capabilities second, so the JSON object has to keep insertion order.
        std::vector<std::string> keys;
        for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"agentId", "displayName", "installed", "version", "capabilities"}));
        EXPECT_EQ(d["agentId"], c.agent_id);
        EXPECT_EQ(d["displayName"], c.display_name);
        EXPECT_EQ(d["installed"], c.installed) << c.agent_id;
        // Both are null for different reasons: opencode runs but prints no version, and grok is
        // not found.
        EXPECT_TRUE(d["version"].is_null()) << c.agent_id << ": a version that cannot be read is null";
        EXPECT_EQ(d["capabilities"]["display_name"], c.display_name);
    }
    EXPECT_EQ(reply[1]["capabilities"]["supports_external_approval_hook"], true);
    auto missing = registry.get(AgentId::Grok)->detect_binary();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AgentErrorKind::BinaryNotFound);
    // Only the start of the message is fixed, up to the install command from the profile; more
    // text may follow.
    EXPECT_TRUE(missing.error().text().starts_with("Grok Build CLI not found. Install with: " +
                                                   std::string(acp::kGrokProfile.install_command)))
        << missing.error().text();
    EXPECT_EQ(reply[0]["capabilities"]["supports_image_input"], true);
}

TEST(ListAgents, TheApplicationListsEveryKindInRegistryOrder) {
    auto const& adapters = registry::instance().adapters();
    std::vector<AgentId> ids;
    for (auto const& a : adapters) ids.push_back(a->agent_id());
    EXPECT_EQ(ids, (std::vector<AgentId>{AgentId::ClaudeCode, AgentId::Codex, AgentId::OpenCode, AgentId::Grok}));
    // Index 3 is Grok by the order checked above. The cast is unchecked, so the index must change
    // whenever that list does.
    auto const& grok = static_cast<acp::AcpAdapter const&>(*adapters[3]);
    EXPECT_TRUE(grok.discover_mcp_servers("/tmp").empty());
    EXPECT_TRUE(grok.mcp_scoping_args(McpScope{}).empty());
}

}  // namespace
}  // namespace ravel::agents
