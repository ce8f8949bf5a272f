// The real Claude Code CLI (the pinned npm version) started as an ordinary
// session by the application, with the project-context tool bridge serving on
// its loopback port and the fake Messages API as the model: the session's own
// --mcp-config, a descriptor the CLI inherits, brings the CLI to the bridge
// under the session's capability, where it initialises and lists the tools,
// and the tools it listed reach the model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "agents/claude_code/claude_detection.h"
#include "agents/claude_code/process_handle.h"
#include "realcli/bridge_session_fixture.h"
#include "session/create_session.h"
#include "support/command_lines.h"
#include "support/fake_messages_api.h"
#include "support/real_claude_cli.h"

namespace ravel::project_context::tools::bridge {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct RealCliMcpBridge : test_support::BridgeSessionFixture {
    test::RealClaudeCliLookup lookup = test::find_real_claude_cli();  // before HOME changes
    fs::path home = dir / "home";
    test::FakeMessagesApi api;

    void SetUp() override {
        capture_logs();
        fs::create_directories(home);
        test::apply_real_cli_variables(vars, home, api.base_url());
        vars.set("RAVELTHORN_APP_DATA_DIR", (dir / "data").string()).set("RAVELTHORN_HOME", (dir / "rh").string());
        open_application();
    }
};

// The files at or under root whose bytes hold the text.
std::vector<fs::path> files_holding(fs::path const& root, std::string const& text) {
    std::vector<fs::path> files, out;
    if (fs::is_directory(root)) {
        for (auto const& entry : fs::recursive_directory_iterator(root))
            if (entry.is_regular_file()) files.push_back(entry.path());
    } else if (fs::is_regular_file(root)) {
        files.push_back(root);
    }
    for (auto const& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string const bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (bytes.find(text) != std::string::npos) out.push_back(file);
    }
    return out;
}

TEST_F(RealCliMcpBridge, TheSessionsCliInitialisesAndListsTheToolsOnItsCapability) {
    auto cli = RAVEL_REQUIRE_REAL_CLAUDE_CLI(lookup);
    // Session creation finds the CLI where detection looks: first in PATH.
    vars.set("PATH", cli.binary.parent_path().string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : ""));
    ASSERT_EQ(agents::claude_code::detect_claude().binary_path, cli.binary.string());

    session::CreateSessionRequest request;
    request.project_path = project.string();
    request.agent_id = agents::AgentId::ClaudeCode;
    request.isolation = "shared";
    auto info = session::create_session(app, *state, request);
    ASSERT_TRUE(info) << info.error();
    session_id = info->id;
    ASSERT_EQ(bridge->state()->size(), 1u) << "no capability was minted for the session";
    ASSERT_TRUE(bridge->descriptor_for_session(session_id));
    auto const capability = bridge->state()->capability_of_session(session_id);
    ASSERT_TRUE(capability);

    // The CLI connects its MCP servers as it starts, before any prompt.
    expect_initialise_then_list("claude_code");

    // The CLI was given the servers by descriptor: its command line, which
    // every local user can read, names the path and never the capability.
    std::vector<test::ProcessCommandLine> clis;
    for (auto const& p : test::process_command_lines())
        if (p.parent == ::getpid() && std::find(p.words.begin(), p.words.end(), "--mcp-config") != p.words.end())
            clis.push_back(p);
    ASSERT_EQ(clis.size(), 1u) << "the session's CLI is not a child of the application";
    auto const& words = clis.front().words;
    auto const flag = std::find(words.begin(), words.end(), "--mcp-config");
    ASSERT_NE(flag + 1, words.end());
    EXPECT_EQ(*(flag + 1), "/dev/fd/3");
    for (auto const& word : words) EXPECT_EQ(word.find(*capability), std::string::npos) << word;
    EXPECT_EQ(test::processes_showing(*capability), std::vector<pid_t>{});

    // The listed tools are offered to the model under the server's name.
    api.push(test::FakeMessagesApi::Reply::text_reply("Hello from the fake API."));
    {
        auto handles = state->process_handles.lock();
        auto it = handles->find(session_id);
        ASSERT_NE(it, handles->end());
        ASSERT_TRUE(it->second->send_user_message("Say hello"));
    }
    ASSERT_TRUE(test::eventually(
        [&] {
            for (auto const& e : shell->events("claude-chat-" + session_id))
                if (e.payload.value("type", "") == "turn_complete") return true;
            return false;
        },
        60s))
        << "no turn_complete";
    Json const listed_tools = LoopbackMcpBridge::tool_schemas();
    std::vector<std::string> expected;
    for (auto const& tool : listed_tools["tools"])
        expected.push_back("mcp__" + std::string(kProjectContextServerName) + "__" + tool.value("name", ""));
    ASSERT_FALSE(expected.empty());
    bool prompted = false;
    for (auto const& r : api.requests()) {
        if (test::last_user_text(r.body).find("Say hello") == std::string::npos) continue;
        prompted = true;
        std::vector<std::string> offered;
        for (auto const& tool : r.body.value("tools", Json::array())) offered.push_back(tool.value("name", ""));
        for (auto const& name : expected)
            EXPECT_NE(std::find(offered.begin(), offered.end(), name), offered.end()) << name << " was not offered";
    }
    EXPECT_TRUE(prompted) << "the prompt never reached the model";

    // The capability went to the CLI alone: no log line, event or file of
    // the application holds it.
    expect_neither_logged_nor_emitted(*capability);
    for (auto const& entry : fs::directory_iterator(dir.path())) {
        if (entry.path() == home) continue;  // the CLI's own home is the CLI's business
        EXPECT_EQ(files_holding(entry.path(), *capability), std::vector<fs::path>{});
    }
}

}  // namespace
}  // namespace ravel::project_context::tools::bridge
