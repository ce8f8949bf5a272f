#include "agents/codex/codex_session_fixture.h"

#include <chrono>

#include "agents/codex/commands/codex_commands.h"
#include "support/reply_recorder.h"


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
        {
            std::unique_ptr<AgentProcessHandle> handle;
            {
                auto handles = state->process_handles.lock();
                if (auto it = handles->find(session_id); it != handles->end()) handle = std::move(it->second);
            }
            if (handle) std::move(*handle).shutdown();
        }  // the handle is gone before the base waits for the pool to fall idle
        CodexSessionFixture::TearDown();
    }
};

// The commands as the front end calls them: registered by name, their
// camelCase arguments decoded, each sending its one request.
struct CodexCommandDispatch : CodexCommandsFixture {
    CommandRegistry registry;
    std::unique_ptr<Dispatcher> dispatcher;
    ravel::test::ReplyRecorder replies;
    int calls = 0;

    void SetUp() override {
        CodexCommandsFixture::SetUp();
        register_codex_commands(registry);
        dispatcher = std::make_unique<Dispatcher>(registry, *shell, pool);
    }
    ravel::test::RecordedAnswer call(std::string const& command, Json args) {
        std::string const id = command + "#" + std::to_string(++calls);
        dispatcher->dispatch_or_refuse(replies.invocation(id, command, std::move(args)));
        auto answer = replies.wait_for(id, 20s);
        EXPECT_TRUE(answer) << command;
        return answer.value_or(ravel::test::RecordedAnswer{});
    }
};

TEST_F(CodexCommandDispatch, EachCommandSendsItsRequestWithItsParams) {
    start_live_session();
    struct Case {
        std::string command;
        Json args;  // besides sessionId
        std::string method;
        std::string params;  // compact, in member order
        Json result;
    } const cases[] = {
        {"codex_logout", Json::object(), "account/logout", "{}", Json::object()},
        {"codex_account", Json::object(), "account/read", "{}", Json::object()},
        {"codex_reload_mcp", Json::object(), "config/mcpServer/reload", "{}", Json::object()},
        {"codex_login", Json::object(), "account/login/start", R"({"type":"chatgpt"})", Json::object()},
        {"codex_login", Json{{"loginType", nullptr}}, "account/login/start", R"({"type":"chatgpt"})", Json::object()},
        {"codex_login", Json{{"loginType", {{"apiKey", "k"}}}}, "account/login/start", R"({"apiKey":"k"})",
         Json::object()},
        {"codex_read_config", Json{{"includeLayers", true}}, "config/read", R"({"includeLayers":true})",
         Json{{"config", {{"model_context_window", 272000}}}}},
        {"codex_write_config_value",
         Json{{"keyPath", "model"}, {"value", "o3"}, {"mergeStrategy", "replace"}, {"expectedVersion", ""}},
         "config/value/write", R"({"keyPath":"model","mergeStrategy":"replace","value":"o3"})", Json::object()},
        {"codex_write_config_value",
         Json{{"keyPath", "a.b"}, {"value", {{"x", 1}}}, {"mergeStrategy", "upsert"}, {"expectedVersion", "v7"}},
         "config/value/write", R"({"keyPath":"a.b","mergeStrategy":"upsert","value":{"x":1},"expectedVersion":"v7"})",
         Json::object()},
        {"codex_list_mcp_status", Json::object(), "mcpServerStatus/list", R"({"detail":"full"})",
         Json{{"data", Json::array()}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.command + " " + dump_json(c.args));
        Json args = c.args;
        args["sessionId"] = session_id;
        std::size_t const n = requests(c.method).size();  // the start-up sends config/read too
        auto answer = call(c.command, args);
        ASSERT_TRUE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, c.result);
        ASSERT_TRUE(wait_for_request(c.method, n + 1));
        EXPECT_EQ(dump_json(requests(c.method).at(n)["params"]), c.params);
    }
    EXPECT_TRUE(shell->opened().empty());  // no sign-in address came back

    // A session that is not live fails every session command alike.
    for (std::string const command : {"codex_logout", "codex_account", "codex_reload_mcp", "codex_login",
                                      "codex_list_mcp_status", "codex_read_config", "codex_write_config_value"}) {
        auto answer = call(command, Json{{"sessionId", "gone"}, {"includeLayers", false}, {"keyPath", "k"},
                                         {"value", 1}, {"mergeStrategy", "replace"}});
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.value, "Session not found: gone") << command;
    }
    EXPECT_NE(registry.find("check_codex_status"), nullptr);
    EXPECT_NE(registry.find("codex_open_config_toml"), nullptr);
}

TEST_F(CodexCommandsFixture, RefusalsOfTheAppServerKeepTheirKindAndText) {
    scenario({Json{{"auto", {{"method", "account/read"}, {"error", {{"code", -32601}, {"message", "nope"}}}}}},
              Json{{"auto",
                    {{"method", "account/logout"},
                     {"error", {{"code", -32000}, {"message", "busy"}, {"data", {{"retry", true}}}}}}}},
              Json{{"auto", {{"method", "mcpServerStatus/list"}, {"mode", "off"}}}},
              Json{{"expect", "request"}, {"method", "mcpServerStatus/list"},
                   {"result", {{"data", Json::array({1})}, {"nextCursor", "c1"}}}},
              Json{{"expect", "request"}, {"method", "mcpServerStatus/list"}, {"match", {{"cursor", "c1"}}},
                   {"error", {{"code", -32603}, {"message", "page lost"}}}}});
    start_live_session();
    EXPECT_EQ(cc::rpc(*state, session_id, "account/read", Json::object()).error(),
              "Capability not supported by Codex: codex method `account/read` not supported by this CLI version");
    EXPECT_EQ(cc::rpc(*state, session_id, "account/logout", Json::object()).error(),
              "Send failed: rpc error -32000: busy (data: {\"retry\":true})");
    // A failing page fails the listing: nothing gathered is returned.
    EXPECT_EQ(cc::codex_list_mcp_status(*state, session_id).error(), "Send failed: rpc error -32603: page lost");
}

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
    EXPECT_EQ(shell->opened(), std::vector<std::string>(2, (codex_home / "config.toml").string()));

    // A Codex home that cannot be made is reported with the directory.
    test::write_text(dir / "a-file", "");
    env.set("CODEX_HOME", (dir / "a-file" / "codex").string());
    auto refused = cc::codex_open_config_toml(*shell);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("Failed to create " + (dir / "a-file" / "codex").string() + ": "))
        << refused.error();
    EXPECT_EQ(shell->opened().size(), 2u);
}

}  // namespace
}  // namespace ravel::agents::codex::session_test
