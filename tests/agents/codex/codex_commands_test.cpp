#include "agents/codex/codex_session_fixture.h"

#include <chrono>

#include "agents/codex/commands/codex_commands.h"


namespace ravel::agents::codex::session_test {
namespace {

namespace cc = commands::codex;

struct CodexCommandsFixture : CodexSessionFixture {
    void start_live_session() {
        auto handle = spawn();
        ASSERT_TRUE(handle) << handle.error().message();
        (*state->process_handles.lock())[session_id] = std::move(*handle);
    }
    void TearDown() override {
        std::unique_ptr<AgentProcessHandle> handle;
        {
            auto handles = state->process_handles.lock();
            if (auto it = handles->find(session_id); it != handles->end()) handle = std::move(it->second);
        }
        if (handle) std::move(*handle).shutdown();
        CodexSessionFixture::TearDown();
    }
};

TEST_F(CodexCommandsFixture, PassesRequestsThroughTheLiveSession) {
    scenario({Json{{"auto", {{"method", "account/login/start"},
                             {"result", {{"authUrl", "https://auth.example/x"}, {"verificationUrl", "https://v"}}}}}},
              Json{{"auto", {{"method", "mcpServerStatus/list"}, {"mode", "off"}}}},
              Json{{"expect", "request"}, {"method", "mcpServerStatus/list"}, {"match", {{"detail", "full"}}},
                   {"result", {{"data", Json::array({1, 2})}, {"nextCursor", "c1"}}}},
              Json{{"expect", "request"}, {"method", "mcpServerStatus/list"}, {"match", {{"cursor", "c1"}}},
                   {"result", {{"data", Json::array({3})}, {"nextCursor", nullptr}}}},
              Json{{"expect", "request"}, {"method", "mcpServerStatus/list"},
                   {"result", {{"data", "x"}, {"nextCursor", "again"}}}},
              Json{{"expect", "request"}, {"method", "mcpServerStatus/list"},
                   {"result", {{"data", Json::array({4})}, {"nextCursor", "again"}}}}});
    start_live_session();

    auto login = cc::codex_login(*shell, *state, session_id, std::nullopt);
    ASSERT_TRUE(login) << login.error();
    EXPECT_EQ(requests("account/login/start").at(0)["params"], (Json{{"type", "chatgpt"}}));
    EXPECT_EQ(shell->opened(), std::vector<std::string>{"https://auth.example/x"});
    ASSERT_TRUE(cc::codex_login(*shell, *state, session_id, Json{{"type", "apiKey"}, {"apiKey", "k"}}));
    EXPECT_EQ(requests("account/login/start").at(1)["params"], (Json{{"type", "apiKey"}, {"apiKey", "k"}}));

    auto status = cc::codex_list_mcp_status(*state, session_id);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (Json{{"data", Json::array({1, 2, 3})}}));
    auto looping = cc::codex_list_mcp_status(*state, session_id);
    ASSERT_TRUE(looping) << looping.error();
    EXPECT_EQ(*looping, (Json{{"data", Json::array({4})}}));  // a repeated cursor ends the paging

    EXPECT_EQ(cc::rpc(*state, "nope", "account/read", Json::object()).error(), "Session not found: nope");
}

TEST_F(CodexCommandsFixture, McpStatusPagingStopsAfterAHundredPages) {
    std::vector<Json> steps{Json{{"auto", {{"method", "mcpServerStatus/list"}, {"mode", "off"}}}}};
    Json expected = Json::array();
    for (int i = 0; i < 100; ++i) {
        steps.push_back(Json{{"expect", "request"},
                             {"method", "mcpServerStatus/list"},
                             {"result", {{"data", Json::array({i})}, {"nextCursor", "p" + std::to_string(i + 1)}}}});
        expected.push_back(i);
    }
    scenario(steps);
    start_live_session();
    auto status = cc::codex_list_mcp_status(*state, session_id);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(*status, (Json{{"data", expected}}));
    EXPECT_EQ(requests("mcpServerStatus/list").size(), 100u);
}

TEST_F(CodexCommandsFixture, AnUnansweredPassthroughEndsAfterThirtySeconds) {
    scenario({Json{{"auto", {{"method", "account/read"}, {"mode", "never"}}}}});
    start_live_session();
    auto const began = std::chrono::steady_clock::now();
    auto answer = cc::rpc(*state, session_id, "account/read", Json::object());
    auto const waited = std::chrono::steady_clock::now() - began;
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Send failed: codex method `account/read` was not answered within 30 s");
    EXPECT_GE(waited, std::chrono::seconds(30));
    EXPECT_LT(waited, std::chrono::seconds(45));
    // The session's table was not held meanwhile, and the session still answers.
    EXPECT_TRUE(state->process_handles.lock()->contains(session_id));
}

TEST_F(CodexCommandsFixture, SignInAddressesThatAreNoWebPagesAreNotOpened) {
    scenario({Json{{"auto", {{"method", "account/login/start"}, {"result", {{"verificationUrl", "file:///etc/passwd"}}}}}}});
    start_live_session();
    ASSERT_TRUE(cc::codex_login(*shell, *state, session_id, Json()));
    EXPECT_TRUE(shell->opened().empty());
}

TEST_F(CodexCommandsFixture, OpensConfigTomlCreatingItOnce) {
    fs::remove_all(codex_home);
    ASSERT_TRUE(cc::codex_open_config_toml(*shell));
    EXPECT_EQ(test::read_text(codex_home / "config.toml"), "# Codex configuration\n");
    test::write_text(codex_home / "config.toml", "model = \"x\"\n");
    ASSERT_TRUE(cc::codex_open_config_toml(*shell));
    EXPECT_EQ(test::read_text(codex_home / "config.toml"), "model = \"x\"\n");
    EXPECT_EQ(shell->opened().size(), 2u);
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
