// The real OpenAI Codex CLI (the pinned npm version) started as an ordinary
// session by the application, with the project-context tool bridge serving on
// its loopback port and the fake Responses API as the model provider: the
// app-server's command line names the bridge's bare route and the variable
// that holds the session's capability, the CLI sends that capability as its
// bearer token, initialises and lists the tools, and no command line on the
// machine shows the capability.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "agents/codex/binary_detect.h"
#include "agents/codex/launch_args.h"
#include "realcli/bridge_session_fixture.h"
#include "session/create_session.h"
#include "support/command_lines.h"
#include "support/fake_responses_api.h"
#include "support/real_codex_cli.h"

namespace ravel::project_context::tools::bridge::codex_realcli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The NUL-separated "NAME=value" entries of a process's environment.
std::vector<std::string> process_environment(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> out;
    std::string entry;
    while (std::getline(in, entry, '\0')) out.push_back(entry);
    return out;
}

struct RealCodexMcpBridge : test_support::BridgeSessionFixture {
    // Looked up before the environment changes: the cache folder follows HOME.
    test::RealCodexCliLookup lookup = test::find_real_codex_cli();
    std::unique_ptr<test::CodexHomeDir> home_dir;
    test::FakeResponsesApi api;

    void SetUp() override {
        if (!lookup.cli) return;  // the test itself reports the skip or the failed install
        capture_logs();
        home_dir = std::make_unique<test::CodexHomeDir>();
        std::filesystem::create_directories(dir / "home");
        api.set_reply("Hello from the fake provider.");
        vars.set("HOME", (dir / "home").string())
            .set("CODEX_HOME", home_dir->path().string())
            .set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string())
            .set("RAVELTHORN_HOME", (dir / "rh").string())
            .set(test::kFakeProviderKeyVariable, test::kFakeProviderKey)
            .unset("OPENAI_API_KEY")
            .unset("ZQ_CODEX_WIRE_LOG")
            .unset(std::string(agents::codex::kInternalServerCapabilityVariable));
        auto prepared = test::prepare_codex_home(*lookup.cli, home_dir->path(), api.base_url(), "fake-model");
        ASSERT_FALSE(prepared) << *prepared;
        open_application();
    }
};

TEST_F(RealCodexMcpBridge, TheAppServerReachesTheBridgeWithItsBearerAndNoCommandLineShowsIt) {
    auto cli = RAVEL_REQUIRE_REAL_CODEX_CLI(lookup);
    // Session creation finds the CLI where detection looks: first in PATH.
    vars.set("PATH", cli.binary.parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    ASSERT_EQ(agents::codex::binary_detect::detect_codex().binary_path, cli.binary.string());

    session::CreateSessionRequest request;
    request.project_path = project.string();
    request.agent_id = agents::AgentId::Codex;
    request.isolation = "shared";
    auto info = session::create_session(app, *state, request);
    ASSERT_TRUE(info) << info.error();
    session_id = info->id;
    ASSERT_EQ(bridge->state()->size(), 1u) << "no capability was minted for the session";
    auto const capability = bridge->state()->capability_of_session(session_id);
    ASSERT_TRUE(capability);
    auto const descriptor = bridge->descriptor_for_session(session_id);
    ASSERT_TRUE(descriptor);
    std::string const bare_url = descriptor->url.substr(0, descriptor->url.size() - capability->size());
    ASSERT_TRUE(bare_url.ends_with("/pc-mcp/")) << bare_url;

    // The app-server connects its MCP servers for the thread the start opened.
    expect_initialise_then_list("codex");

    // The app-server (the npm wrapper, a child of the application) names the
    // bare route and the variable on its command line; the capability is in
    // its environment, which only its owner can read, and on no command line
    // of the machine, the native binary's included.
    std::string const variable(agents::codex::kInternalServerCapabilityVariable);
    std::vector<test::ProcessCommandLine> servers;
    for (auto const& p : test::process_command_lines())
        if (p.parent == ::getpid() && std::find(p.words.begin(), p.words.end(), "app-server") != p.words.end())
            servers.push_back(p);
    ASSERT_EQ(servers.size(), 1u) << "the session's app-server is not a child of the application";
    auto const& words = servers.front().words;
    std::string const url_override = "mcp_servers." + std::string(kProjectContextServerName) + ".url=" + bare_url;
    std::string const bearer_override =
        "mcp_servers." + std::string(kProjectContextServerName) + ".bearer_token_env_var=" + variable;
    EXPECT_NE(std::find(words.begin(), words.end(), url_override), words.end()) << url_override;
    EXPECT_NE(std::find(words.begin(), words.end(), bearer_override), words.end()) << bearer_override;
    for (auto const& word : words) EXPECT_EQ(word.find(*capability), std::string::npos) << word;
    EXPECT_EQ(test::processes_showing(*capability), std::vector<pid_t>{});
    auto const environment = process_environment(servers.front().pid);
    EXPECT_NE(std::find(environment.begin(), environment.end(), variable + "=" + *capability), environment.end());

    // The capability went to the CLI alone: no log line or event of the
    // application holds it.
    expect_neither_logged_nor_emitted(*capability);
}

}  // namespace
}  // namespace ravel::project_context::tools::bridge::codex_realcli
